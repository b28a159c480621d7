/*
 * Checks that stopTimer gives the seconds since the latest startTimer, and -1 when the stopwatch
 * is not running.
 */
#include <gtest/gtest.h>
#include <unistd.h>


#include "timer.h"

namespace {

TEST(Timer, StoppedStopwatchReadsMinusOne)
{
    EXPECT_EQ(stopTimer(), -1.0);
    startTimer();
    EXPECT_GE(stopTimer(), 0.0);
    EXPECT_EQ(stopTimer(), -1.0);
}

TEST(Timer, MeasuresElapsedRealTime)
{
    startTimer();
    usleep(20000);
    const double seconds = stopTimer();
    EXPECT_GE(seconds, 0.020);
    EXPECT_LT(seconds, 5.0);
}

TEST(Timer, StartingAgainRestartsTheMark)
{
    startTimer();
    usleep(50000);
    startTimer();
    // A mark kept from the first start would give at least 0.050 here.
    EXPECT_LT(stopTimer(), 0.045);
}

} // namespace
