// The 64-bit side of the bridge: the state behind the six exports of the
// 64-bit BrevanixDLL.dll. The amplifier is driven by the 32-bit library in the
// helper process; this object starts that process, forwards each call to it
// and delivers the frames of the ring to the host's callback on a thread of
// its own, with the threading contract of the 32-bit library.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "BrevanixDLL.h"
#include "channel.h"
#include "control.h"
#include "delivery.h"
#include "helper_process.h"
#include "log/DebugLog.h"

namespace brx::bridge {

class Bridge {
public:
  Bridge();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Calls from several host threads are taken one after the other. From
  // inside the callback (the delivery thread), and on a host thread that is
  // already inside one of these calls (a message handler run while Init
  // waits), Init, Start and Stop are refused with -1, and the two info calls
  // answer from the last records.
  int32_t Init(DataCallback callback, int32_t searchMode, int64_t serialFilter);
  int32_t Start(uint32_t* sampleRate);
  int32_t Stop();
  BrxBool GetDeviceInfo(DeviceInfo* info);
  BrxBool GetChannelInfo(int32_t index, ChannelInfo* info);
  // Process detach: asks the helper to end; waits for it only on FreeLibrary.
  void Unload(bool processEnding);

private:
  enum class State { kNoHelper, kReady, kLost };

  // Why a control call is refused on this thread, or null.
  const char* Refusal() const;
  int32_t InitLocked(DataCallback callback, int32_t searchMode, int64_t serialFilter);
  int32_t StartLocked(uint32_t* sampleRate);
  int32_t StopLocked();
  BrxBool DeviceInfoLocked(DeviceInfo* info);
  BrxBool ChannelInfoLocked(int32_t index, ChannelInfo* info);
  bool InCallback() const { return GetCurrentThreadId() == deliveryThreadId_.load(); }
  // The records of the amplifier, fetched for the callback's info calls while
  // acquiring (Init is refused then, so they cannot change). False when the
  // helper was lost meanwhile.
  bool TakeRecords();
  // The last records the helper gave (the defaults before any): what the info
  // calls answer when the helper cannot.
  void LastDeviceInfo(DeviceInfo* info);
  void LastChannelInfo(int32_t index, ChannelInfo* info);

  bool StartHelper();
  bool CreateChannel();
  void CloseChannel();
  // Sends one request and waits for its reply, the helper's end or the call's
  // deadline. False when there is no trustworthy reply; the helper is then
  // gone (State::kLost).
  bool Call(Request request, Reply* reply);
  // WAIT_OBJECT_0 for the reply, WAIT_OBJECT_0 + 1 for the helper's end,
  // WAIT_TIMEOUT when the deadline passed.
  DWORD WaitForReply(int32_t op, DWORD deadlineMs, HWND owner);
  bool HelperAlive();
  void HelperLost(const char* operation, const char* what);
  bool RefuseWithoutHelper(const char* operation);
  // Finishes an acquisition whose callbacks have ended by themselves (the
  // host's callback threw, or the delivery thread ended). False when the
  // helper was lost doing so.
  bool FinishEndedAcquisition(const char* operation);

  bool StartDelivery();
  void EndDelivery();
  static DWORD WINAPI DeliveryThread(void* self);

  DebugLog log_;
  // Info calls wait for it only so long, then answer from the last records.
  std::timed_mutex exportLock_;
  std::wstring workingDirectory_;
  std::wstring helperPath_;
  State state_ = State::kNoHelper;
  DataCallback callback_ = nullptr;
  uint32_t sequence_ = 0;

  HANDLE mapping_ = nullptr;
  SharedBlock* shared_ = nullptr;
  HANDLE requestEvent_ = nullptr;
  HANDLE replyEvent_ = nullptr;
  HANDLE dataEvent_ = nullptr;
  HelperProcess helper_{Win32HelperOsCalls()};
  ControlChannel control_{nullptr, Deadlines{}};
  // The owner window of the Init that waits, for the wait's message loop.
  HWND ownerOfWait_ = nullptr;

  // Channel records out of range while TakeRecords runs, logged once.
  bool takingRecords_ = false;
  uint32_t outOfRange_ = 0;
  std::mutex recordsLock_;
  DeviceInfo lastDevice_{};
  ChannelInfo lastChannels_[BRX_MAX_CHANNELS]{};

  // The delivery thread of an acquisition; what it counts is read by the
  // host's thread only after the thread has ended.
  HANDLE deliveryThread_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  Delivery delivery_;
  std::atomic<DWORD> deliveryThreadId_{0};
  // Numbers the acquisitions; the helper stamps it on every frame.
  uint32_t acquisition_ = 0;
  int32_t acquisitionChannels_ = 0;
  uint64_t earlierAtStart_ = 0;
};

}  // namespace brx::bridge
