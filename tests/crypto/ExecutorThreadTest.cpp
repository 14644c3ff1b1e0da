// Executor threads: each launcher runs its operation on a thread of its own with a 4 MB
// stack, copies the out values back (also for a failing result), returns only after the
// thread has ended, and hands an exception raised there to the caller.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "crypto/CryptoConnectorEx.h"
#include "crypto/DemoConnector.h"

namespace korvel::test {
namespace {

// The demo connector with the in-place operations answered in the program, recording the
// thread, its stack size and the arguments each call received.
class TRecordingConnector : public TDemoConnector {
 public:
  using TDemoConnector::TDemoConnector;
  // The text of the last call, written by Note; each case clears it so only that case's own call
  // can match.
  std::string Call;
  // Stays 0 when pthread_getattr_np fails; each case resets it so a size left from an earlier case
  // cannot pass the check.
  size_t StackSize = 0;
  std::thread::id Thread;

  // Writes "+S" just past the Size bytes and grows Size by 2: "abc" with Size 3 becomes "abc+S"
  // with Size 5. The caller's buffer must have room past Size.
  int32_t AddSign(TCryptoEngine E, void* Data, int32_t& Size, const std::string& UID) override {
    Note("AddSign(" + std::to_string(E) + "," + Text(Data, Size) + "," + UID + ")");
    std::memcpy(static_cast<char*>(Data) + Size, "+S", 2);
    Size += 2;
    return 0;
  }
  // Sets Size to 3 but returns the failing 21, so the test shows the launcher copies Size back
  // even when the result is not 0.
  int32_t EncodeData(TCryptoEngine E, void* Data, int32_t& Size, const std::string& UIDs) override {
    Note("EncodeData(" + std::to_string(E) + "," + Text(Data, Size) + "," + UIDs + ")");
    Size = 3;
    return 21;
  }
  int32_t DecodeData(TCryptoEngine E, void* Data, int32_t& Size) override {
    Note("DecodeData(" + std::to_string(E) + "," + Text(Data, Size) + ")");
    Size = 1;
    return 0;
  }
  // Records whether the out buffer was null ("buf" or "nil") and the DataSize passed in, then
  // reports 40 and returns 7.
  int32_t ExportObject(TCryptoEngine E, int32_t DataType, const void* ParamData, int32_t ParamDataSize,
                       int32_t Flags, void* Data, int32_t& DataSize) override {
    Note("ExportObject(" + std::to_string(E) + "," + std::to_string(DataType) + "," +
         Text(ParamData, ParamDataSize) + "," + std::to_string(Flags) + "," + (Data ? "buf" : "nil") + "," +
         std::to_string(DataSize) + ")");
    DataSize = 40;
    return 7;
  }

 private:
  // A null pointer prints as "nil"; otherwise exactly n bytes are taken, so the text needs no
  // terminator.
  static std::string Text(const void* p, int32_t n) { return p ? std::string(static_cast<const char*>(p), n) : "nil"; }
  // Runs on the thread that made the call, so Thread and StackSize describe the executor's thread,
  // not the test's. The attribute object is destroyed only when pthread_getattr_np filled it.
  void Note(std::string call) {
    Call = std::move(call);
    Thread = std::this_thread::get_id();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &StackSize);
      pthread_attr_destroy(&attr);
    }
  }
};

TEST(ExecutorThreadTest, LaunchersCallOnTheirOwnThreadAndCopyBack) {
  TRecordingConnector connector(nullptr);
  // All cases share this buffer, in table order: AddSign leaves "abc+S" in it, which is why the
  // EncodeData case passes size 5 and expects "abc+S" in its record.
  char data[32] = "abc";
  const struct {
    const char* Name;
    std::function<std::string()> Run;  // result and out values
    const char* Out;
    const char* Call;
  } cases[] = {
      {"AddSign",
       [&] {
         int32_t size = 3;
         const int32_t r = RunAddSignInThread(&connector, 5, data, size, "uid");
         return std::to_string(r) + " " + std::string(data, static_cast<size_t>(size));
       },
       "0 abc+S", "AddSign(5,abc,uid)"},
      {"EncodeData failing",
       [&] {
         int32_t size = 5;
         // Size 5 covers the "abc+S" the AddSign case left behind.
         const int32_t r = RunEncodeDataInThread(&connector, 6, data, size, "u1;u2");
         return std::to_string(r) + " size=" + std::to_string(size);
       },
       "21 size=3", "EncodeData(6,abc+S,u1;u2)"},
      {"DecodeData",
       [&] {
         int32_t size = 3;
         // Size 3 passes only "abc", although the buffer still holds "abc+S".
         const int32_t r = RunDecodeDataInThread(&connector, 7, data, size);
         return std::to_string(r) + " size=" + std::to_string(size);
       },
       "0 size=1", "DecodeData(7,abc)"},
      {"ExportObject",
       [&] {
         int32_t size = 16;
         char out[16];
         const int32_t r = RunExportObjectInThread(&connector, 8, 67, "PD", 2, 1, out, size);
         return std::to_string(r) + " size=" + std::to_string(size);
       },
       "7 size=40", "ExportObject(8,67,PD,1,buf,16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    connector.Call.clear();
    connector.StackSize = 0;
    EXPECT_EQ(c.Run(), c.Out);
    EXPECT_EQ(connector.Call, c.Call);
    // A different thread id shows the call did not run on the test's own thread.
    EXPECT_NE(connector.Thread, std::this_thread::get_id());
    EXPECT_EQ(connector.StackSize, kExecutorStackSize);
  }
}

TEST(ExecutorThreadTest, SignDataComesBackWithBufferAndSize) {
  TDemoConnector connector(nullptr);
  const TCryptoEngine E = connector.InitCryptoEngine(kDemoSignLibID);
  // The engine handle is a pointer to the demo engine, and the signature is "DemoSign" followed by
  // its UID. "DemoSignZ" is 9 bytes, so the size query reports 9.
  reinterpret_cast<TDemoCryptoEngine*>(E)->UID = "Z";
  void* buf = nullptr;
  int32_t size = 0;
  // A null buffer asks only for the length: the call returns kDemoWrongSignLength, reports 9 in
  // size and leaves buf null.
  EXPECT_EQ(RunSignDataInThread(&connector, E, "d", 1, buf, size, "Z"), kDemoWrongSignLength);
  EXPECT_EQ(size, 9);
  EXPECT_EQ(buf, nullptr);
  char sign[9];
  buf = sign;
  EXPECT_EQ(RunSignDataInThread(&connector, E, "d", 1, buf, size, "Z"), 0);
  EXPECT_EQ(buf, sign);
  EXPECT_EQ(std::string(sign, static_cast<size_t>(size)), "DemoSignZ");
}

TEST(ExecutorThreadTest, ExceptionOnTheThreadReachesTheCaller) {
  TDemoConnector connector(nullptr);
  const TCryptoEngine E = connector.InitCryptoEngine(kDemoSignLibID);
  char data[8] = {};
  int32_t size = 4;
  try {
    // The demo connector does not implement EncodeData. The ECryptoConnector raised on the
    // executor thread is thrown again in the caller with its message unchanged.
    RunEncodeDataInThread(&connector, E, data, size, "");
    FAIL() << "the failure passed as a result";
  } catch (const ECryptoConnector& e) {
    EXPECT_STREQ(e.what(), "Function EncodeData not realized in object TDemoConnector");
  }
  EXPECT_THROW(RunAddSignInThread(&connector, E, data, size, ""), ECryptoConnector);
  EXPECT_THROW(RunDecodeDataInThread(&connector, E, data, size), ECryptoConnector);
  // None of the three throwing calls changed size.
  EXPECT_EQ(size, 4);
}

TEST(ExecutorThreadTest, UnknownKindCallsNothing) {
  TRecordingConnector connector(nullptr);
  TExecutorThread thread;
  thread.Connector = &connector;
  // Kind 5 matches no operation, so the thread runs nothing and Result keeps -1.
  thread.Kind = 5;
  thread.Start();
  // Result is read only after WaitFor, once the thread has ended.
  thread.WaitFor();
  EXPECT_EQ(thread.Result, -1);
  EXPECT_EQ(connector.Call, "");
}

}  // namespace
}  // namespace korvel::test
