/* Stopwatch of elapsed real time with microsecond resolution. */
#ifndef PAIRHUNT_TIMER_H
#define PAIRHUNT_TIMER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the stopwatch, from either state. */
void startTimer(void);

/* The seconds since startTimer, or -1.0 if the stopwatch is not running.
 * Always leaves it stopped. */
double stopTimer(void);

#ifdef __cplusplus
}
#endif

#endif
