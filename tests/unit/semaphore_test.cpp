#include "platform/app_services/semaphore.h"

#include <gtest/gtest.h>

TEST(Semaphore, Placeholder) { EXPECT_GT(sem_new(0, "x"), 0); }
