#include "highscores/merge.h"
#include "highscores/file.h"
#include "highscores/reader.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace highscore_merge {
namespace {

/* What one read of a file found: its ten best, what tells the read from
 * another, and whether it held any text, any entry, and nothing but NUL
 * fill where it held text. */
struct FileRead {
    highscore_entries::FileBest best;
    highscore_reader::ReadSeen seen;
    bool anyText = false;
    bool anyEntry = false;
    bool onlyNulFill = true;
};

/* Reads the stream to its end, or to a failed read (ferror tells). Only the
 * ten best are ever shown or saved, and the list already holds everything
 * added before, so of a file's entries only its own ten best can still
 * matter: the others are never inserted. This keeps loading linear in the
 * lines and the memory fixed, whatever the file's order. A line longer than
 * 100 bytes is read in pieces, each taken as a line. */
FileRead readFile(std::FILE *file)
{
    FileRead read;
    highscore_reader::Pieces reader(file);
    size_t length = 0;
    for (bool first = true; const char *piece = reader.next(&length); first = false) {
        read.seen.add(piece, length);
        const bool blank = highscore_reader::isBlank(piece, length, first);
        read.anyText = read.anyText || !blank;
        read.onlyNulFill = read.onlyNulFill && (blank || highscore_reader::isNulFill(piece, length));
        highscore_reader::Tokens tokens{};
        if (!highscore_reader::split(piece, length, &tokens))
            continue;
        read.anyEntry = true;
        const int32_t score = highscore_reader::scoreOf(tokens.score, tokens.end);
        if (read.best.mayKeep(score))
            read.best.offer(highscore_entries::entryOf(tokens.name, tokens.nameLength, score));
    }
    return read;
}

/* Merges the copies of the file that a sync kept apart. Each holds the
 * other side's results since the two sides parted, and the ones before,
 * which the file holds too: an entry is merged where neither the file nor
 * a copy merged before holds it, each of theirs counted once. A copy that
 * fails to be read, or holds text but no entry, is left unmerged. */
void mergeSyncCopies(FileBest seen, Insert insert)
{
    const size_t copies = highscore_file::syncCopies();
    for (size_t index = 0; index < copies; ++index) {
        std::FILE *copy = highscore_file::openSyncCopy(index);
        if (copy == nullptr)
            continue;
        const FileRead read = readFile(copy);
        const int error = std::ferror(copy) ? errno : 0;
        std::fclose(copy);
        const bool merged = error == 0 && (read.anyEntry || !read.anyText);
        if (merged)
            read.best.addWhereNotIn(seen, insert);
        highscore_file::readSyncCopy(index, merged, error);
    }
}

} // namespace

FileBest mergeFile(std::FILE *file, Insert insert)
{
    bool readBefore = false;
    highscore_reader::ReadSeen before;
    while (file != nullptr) {
        const FileRead read = readFile(file);
        const highscore_reader::ReadSeen &seen = read.seen;
        /* A file that failed part way, or whose bytes are no highscore list
         * (some other program's notes, say), is not ours to replace. One of
         * white space only is an empty list, and so is one of NUL bytes and
         * line feeds, which no program writes as its notes: a power cut
         * left it, and it would block every save for good.
         * Every save writes a line feed last. A read that ends without one
         * may have stopped at a length that a client's cache held from
         * before another machine replaced the file, and taken as it stands
         * would turn a score cut short into an entry. It is read again once
         * such caches have run out: the second read stands where it ends
         * with a line feed, or shows what the first did, which is then what
         * the file holds; else none of it is taken. */
        if (std::ferror(file)) {
            file = highscore_file::reopenAfter(errno);
            if (file != nullptr)
                continue;
        } else if (!seen.endsLine() && !readBefore && highscore_file::mayReadShort()) {
            readBefore = true;
            before = seen;
            file = highscore_file::readAgainLater();
            continue;
        } else if (!seen.endsLine() && readBefore && !(seen == before)) {
            highscore_file::refuseUnsteady();
            return {};
        } else if (read.anyText && !read.anyEntry && read.onlyNulFill) {
            highscore_file::noteNulFill();
        } else if (read.anyText && !read.anyEntry) {
            highscore_file::refuse(0);
        }
        read.best.addToList(insert);
        return read.best;
    }
    return {};
}

void mergeFileAndCopies(std::FILE *file, Insert insert)
{
    mergeSyncCopies(mergeFile(file, insert), insert);
}

} // namespace highscore_merge
