/* Stand-ins for the units that game.o refers to, written in C: a fixed deal,
 * a fixed stopwatch, and highscore operations that announce themselves. They
 * prove that game.o links against any implementation of these operations. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "highscores.h"
#include "numbers.h"
#include "timer.h"

/* A count of 13 stands for a deal that fails. */
uint32_t *createNumbers(uint32_t count)
{
    if (count == 13)
        return NULL;
    uint32_t *numbers = calloc(count, sizeof *numbers);
    if (numbers == NULL)
        return NULL;
    for (uint32_t i = 0; i < count; ++i)
        numbers[i] = i + 1;
    numbers[count - 1] = 1;
    return numbers;
}

uint32_t getDuplicate(const uint32_t *numbers, uint32_t count)
{
    return numbers != NULL && count > 0 ? numbers[count - 1] : 0;
}

void startTimer(void) {}

double stopTimer(void)
{
    return 2.5;
}

int32_t addHighscore(const char *name, double seconds, uint32_t count)
{
    printf("[add %s %.1f %u]\n", name, seconds, count);
    return 4242;
}

void loadHighscores(const char *fileName)
{
    printf("[load %s]\n", fileName);
}

void readHighscores(const char *fileName)
{
    printf("[read %s]\n", fileName);
}

void showHighscores(void)
{
    printf("[show]\n");
}

void saveHighscores(const char *fileName)
{
    printf("[save %s]\n", fileName);
}

void clearHighscores(void)
{
    printf("[clear]\n");
}
