#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "timer.h"

namespace {

TEST(Timer, StoppedStopwatchReadsMinusOne)
{
    EXPECT_EQ(stopTimer(), -1.0);
    startTimer();
    EXPECT_GE(stopTimer(), 0.0);
    EXPECT_EQ(stopTimer(), -1.0);
}

TEST(Timer, MeasuresElapsedTimeInMicroseconds)
{
    startTimer();
    usleep(20000);
    const double seconds = stopTimer();
    EXPECT_GE(seconds, 0.020);
    EXPECT_LT(seconds, 5.0);
    // The reading carries whole microseconds: a multiple of 1e-6.
    const double micros = seconds * 1e6;
    EXPECT_NEAR(micros, std::round(micros), 1e-3);
}

TEST(Timer, StartingAgainRestartsTheMark)
{
    startTimer();
    usleep(50000);
    startTimer();
    EXPECT_LT(stopTimer(), 0.045);
}

} // namespace
