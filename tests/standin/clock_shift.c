/* Moves this process's wall clock by PAIRHUNT_CLOCK_SHIFT seconds, as a
 * machine whose clock is off would read it: time, gettimeofday and
 * clock_gettime on the real-time clocks. Loaded with LD_PRELOAD. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static time_t shift(void)
{
    const char *text = getenv("PAIRHUNT_CLOCK_SHIFT");
    return text != NULL ? (time_t)strtol(text, NULL, 10) : 0;
}

int clock_gettime(clockid_t clock, struct timespec *now)
{
    /* dlsym hands an object pointer; a union turns it into the function. */
    union {
        void *object;
        int (*function)(clockid_t, struct timespec *);
    } real;
    real.object = dlsym(RTLD_NEXT, "clock_gettime");
    const int result = real.function(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        now->tv_sec += shift();
    return result;
}

int gettimeofday(struct timeval *now, void *zone)
{
    struct timespec exact;
    if (clock_gettime(CLOCK_REALTIME, &exact) != 0)
        return -1;
    (void)zone;
    now->tv_sec = exact.tv_sec;
    now->tv_usec = exact.tv_nsec / 1000;
    return 0;
}

time_t time(time_t *now)
{
    struct timespec exact;
    clock_gettime(CLOCK_REALTIME, &exact);
    if (now != NULL)
        *now = exact.tv_sec;
    return exact.tv_sec;
}
