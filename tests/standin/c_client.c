/* A C program that uses every unit but the game through its header: the
 * headers compile as C, and the units link into a C program (built with
 * --as-needed, it loads no C++ runtime). Exits with the number of failed
 * checks. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "highscores.h"
#include "numbers.h"
#include "stack.h"
#include "timer.h"
#include "tree.h"

static int failures = 0;

static void check(int condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

static int32_t compareInts(const void *stored, const void *inserted)
{
    const int a = *(const int *)stored;
    const int b = *(const int *)inserted;
    return (a > b) - (a < b);
}

int main(void)
{
    static const int keys[] = {5, 3, 8, 1, 4};
    static const int sorted[] = {1, 3, 4, 5, 8};
    TreeNode *root = NULL;
    int32_t found = -1;
    for (size_t i = 0; i < 5; ++i)
        root = addToTree(root, &keys[i], sizeof keys[i], compareInts, &found);
    root = addToTree(root, &keys[0], sizeof keys[0], compareInts, &found);
    check(found == 1 && treeSize(root) == 5, "an equal key is refused with the flag");
    size_t walked = 0;
    for (const int *key = nextTreeData(root); key != NULL; key = nextTreeData(NULL))
        check(walked < 5 && *key == sorted[walked++], "the walk is in order");
    check(walked == 5, "the walk yields every key");
    clearTree(root);

    TreeNode node = {NULL, NULL, NULL};
    StackCell *stack = push(NULL, &node);
    check(top(stack) == &node && pop(stack) == NULL, "a stack of one");

    uint32_t *numbers = createNumbers(10);
    check(numbers != NULL && getDuplicate(numbers, 10) != 0, "a dealt block has its pair");
    free(numbers);

    startTimer();
    check(stopTimer() >= 0.0 && stopTimer() == -1.0, "the stopwatch stops once");

    check(addHighscore("anna", 2.0, 1) == 998, "the score");
    clearHighscores();
    return failures;
}
