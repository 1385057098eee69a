// The process-wide logger is shared by the threads that run the library's engine code.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Logger.h"

TEST(LoggerThreads, ConcurrentMessagesAreAllHeld)
{
    auto& log = Vnt::Logger::instance();
    log.setWriteToFile(false);
    log.setHoldInMemory(true);
    log.clearHeldMessages();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.log("thread " + std::to_string(t) + " message " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(log.heldMessages().size(), 800u);
    log.clearHeldMessages();
}
