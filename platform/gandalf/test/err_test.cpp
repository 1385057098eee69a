// The per-thread error trace: fresh and added records, reading back, handing records across threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gandalf/gandalf.h"

namespace {

// Records outlast the test that made them, since later tests run on the same thread, so both hooks
// flush. A test can then count records from zero without clearing anything first.
struct TraceTest : ::testing::Test {
  void SetUp() override { gan_err_flush_trace(); }
  void TearDown() override { gan_err_flush_trace(); }
};

TEST_F(TraceTest, FreshFlushesAddedStacks) {
  gan_err_register_fresh("inner", GAN_ERROR_MALLOC_FAILED, "a/b", 10, "oops");
  // The plain register call stacks on top of what is there, so "outer" becomes index 0 and pushes
  // "inner" to index 1. The null message reads back below as an empty string.
  gan_err_register("outer", GAN_ERROR_FAILURE, "a/c", 20, nullptr);
  ASSERT_EQ(gan_err_get_error_count(), 2);
  EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_FAILURE);
  Gan_ErrorRecord rec;
  ASSERT_TRUE(gan_err_get_error(1, &rec));
  EXPECT_STREQ(rec.func_name, "inner");
  EXPECT_STREQ(rec.file_name, "a/b");
  EXPECT_STREQ(rec.message, "oops");
  EXPECT_EQ(rec.line, 10);
  ASSERT_TRUE(gan_err_get_error(0, &rec));
  EXPECT_STREQ(rec.func_name, "outer");
  EXPECT_STREQ(rec.message, "");
  // With two records the valid indexes are 0 and 1. An index past the end, a negative one and a
  // null destination all return false.
  EXPECT_FALSE(gan_err_get_error(2, &rec));
  EXPECT_FALSE(gan_err_get_error(-1, &rec));
  EXPECT_FALSE(gan_err_get_error(0, nullptr));

  gan_err_register_fresh("again", GAN_ERROR_INCOMPATIBLE, "x", 1, "");
  EXPECT_EQ(gan_err_get_error_count(), 1);
  EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_INCOMPATIBLE);
  gan_err_flush_trace();
  EXPECT_EQ(gan_err_get_error_count(), 0);
  // An empty trace reports code 0, so 0 has to stay free of any real error meaning.
  EXPECT_EQ(gan_err_get_top_code(), 0);
}

TEST_F(TraceTest, NumberAndTruncation) {
  std::string long_name(500, 'n');
  gan_err_register_with_number(long_name.c_str(), GAN_ERROR_MALLOC_FAILED, "f", 3, long_name.c_str(), 4096, GAN_TRUE);
  Gan_ErrorRecord rec;
  ASSERT_TRUE(gan_err_get_error(0, &rec));
  EXPECT_EQ(rec.number, 4096);
  // The 500 characters exceed both record fields, so each string is cut to the field size less
  // one, which leaves room for the terminator.
  EXPECT_EQ(std::string(rec.func_name).size(), (size_t)GAN_ERR_NAME_SIZE - 1);
  EXPECT_EQ(std::string(rec.message).size(), (size_t)GAN_ERR_MESSAGE_SIZE - 1);
}

TEST_F(TraceTest, DepthIsBoundedDroppingOldest) {
  for (int i = 0; i < GAN_ERR_TRACE_DEPTH + 10; ++i) gan_err_register("f", i + 1, "file", i, "");
  EXPECT_EQ(gan_err_get_error_count(), GAN_ERR_TRACE_DEPTH);
  Gan_ErrorRecord rec;
  ASSERT_TRUE(gan_err_get_error(GAN_ERR_TRACE_DEPTH - 1, &rec));
  EXPECT_EQ(rec.line, 10);  // the ten oldest were dropped
}

TEST_F(TraceTest, ReportWritesNewestFirstAndFlushes) {
  std::vector<std::string> lines;
  // A lambda without captures converts to the plain function pointer, so the vector travels
  // through the user pointer.
  gan_err_set_reporter([](const char* line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); },
                       &lines);
  gan_err_register_fresh("first", 5, "file", 1, "");
  gan_err_register("second", 1, "file", 2, "msg");
  gan_err_report();
  // The reporter holds the address of a local vector, so it is cleared before the assertions, one
  // of which can return early.
  gan_err_set_reporter(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("second"), std::string::npos);
  EXPECT_NE(lines[0].find("msg"), std::string::npos);
  EXPECT_NE(lines[1].find("first"), std::string::npos);
  EXPECT_EQ(gan_err_get_error_count(), 0);
}

TEST_F(TraceTest, ThreadsHaveTheirOwnTraces) {
  gan_err_register_fresh("main", 7, "m", 1, "");
  std::vector<std::thread> threads;
  // The starting value -1 shows up in the checks if a worker never wrote its slot.
  std::vector<int> counts(8, -1), tops(8, -1);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &counts, &tops] {
      // Each worker writes only its own slot, so no lock is needed, and its trace starts empty
      // without a fresh record.
      for (int i = 0; i < 100; ++i) gan_err_register("worker", 100 + t, "w", i, "");
      counts[t] = gan_err_get_error_count();
      tops[t] = gan_err_get_top_code();
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(counts[t], 100);
    EXPECT_EQ(tops[t], 100 + t);
  }
  EXPECT_EQ(gan_err_get_error_count(), 1);
  EXPECT_EQ(gan_err_get_top_code(), 7);
}

TEST_F(TraceTest, WorkerRecordsReachTheWaiter) {
  gan_err_register_fresh("waiter", GAN_ERROR_INCOMPATIBLE, "w", 1, "");
  // The worker writes this pointer and the waiter reads it only after join, which orders the two
  // accesses.
  Gan_ErrorTrace* captured = nullptr;
  std::thread worker([&captured] {
    gan_err_register_fresh("job", GAN_ERROR_MALLOC_FAILED, "j", 5, "");
    gan_err_register("job_outer", GAN_ERROR_FAILURE, "j", 6, "");
    captured = gan_err_trace_detach();
    EXPECT_EQ(gan_err_get_error_count(), 0);
  });
  worker.join();
  ASSERT_NE(captured, nullptr);
  EXPECT_EQ(gan_err_trace_count(captured), 2);
  // Attached records go on top of the waiter's own and keep their order, so indexes 0 and 1 are
  // the worker's and index 2 is "waiter".
  gan_err_trace_attach(captured);
  ASSERT_EQ(gan_err_get_error_count(), 3);
  Gan_ErrorRecord rec;
  gan_err_get_error(0, &rec);
  EXPECT_STREQ(rec.func_name, "job_outer");
  gan_err_get_error(1, &rec);
  EXPECT_STREQ(rec.func_name, "job");
  gan_err_get_error(2, &rec);
  EXPECT_STREQ(rec.func_name, "waiter");

  // An empty trace detaches to null; attaching null is harmless.
  gan_err_flush_trace();
  EXPECT_EQ(gan_err_trace_detach(), nullptr);
  gan_err_trace_attach(nullptr);
}

TEST_F(TraceTest, CopyAndAppendPlainRecords) {
  gan_err_register_fresh("a", 1, "f", 1, "");
  gan_err_register("b", 2, "f", 2, "");
  Gan_ErrorRecord recs[4];
  // The copy returns how many records it wrote, and it runs oldest first, the reverse of the
  // indexes of gan_err_get_error.
  ASSERT_EQ(gan_err_copy_trace(recs, 4), 2);
  EXPECT_STREQ(recs[0].func_name, "a");  // oldest first
  EXPECT_EQ(gan_err_copy_trace(recs, 1), 1);
  EXPECT_EQ(gan_err_copy_trace(nullptr, 4), 0);
  // This refills the array, because the copy limited to one record wrote to its first element.
  gan_err_copy_trace(recs, 4);
  std::thread other([&recs] {
    // Appending follows array order, so recs[1], with code 2, ends up on top.
    gan_err_append_records(recs, 2);
    EXPECT_EQ(gan_err_get_error_count(), 2);
    EXPECT_EQ(gan_err_get_top_code(), 2);
    // The fixture's hooks flush only the main thread's trace, so this thread clears its own.
    gan_err_flush_trace();
  });
  other.join();
}

}  // namespace
