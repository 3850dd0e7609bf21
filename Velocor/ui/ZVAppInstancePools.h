#pragma once
// Instance pools: a table of a program's running instances in named shared memory, guarded by a
// named mutex, and messages from one instance to another through a registered window message and
// a short-lived shared block per message. Velocor keeps one pool, named after its program file,
// to stay a single instance: a second start hands its command-line tail to the first, brings it
// to the front and ends.
//
// Each instance is known by its application window: a window of the machine (Platform/ui) that
// the pools object makes and serves on the main thread, so the program's event loop must serve
// window messages (Units/ZVWindowBridge.h). What a foreground request does is the program's
// (SetOnRaise). The table and the blocks live in the account's own namespace, and a window takes
// messages only from its own account or an elevated one, so no other account can enter or read
// a pool.
//
// Table (74 248 bytes, little-endian): size 74248, slots in use (0-128), 128 slots of 580 bytes:
// slot size 580 (else free), window handle, process id, program path (UTF-16, at most 259
// characters and a 0). Message block: header size 520, identifier (UTF-16, at most 255
// characters and a 0, in 512 bytes), data size, data.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/ui/WindowMessages.h"
#include "Velocor/ui/SharedMem.h"

namespace Velocor {

inline constexpr char AIP_MESSAGE_ID_HANDLECOMMANDLINE[] = "AIP_MESSAGE_ID_HANDLECOMMANDLINE";
inline constexpr win::DWORD kAIPTableSize = 74248;
inline constexpr win::DWORD kAIPSlotSize = 580;
inline constexpr win::DWORD kAIPMaxSlots = 128;
inline constexpr win::DWORD kAIPMessageHeaderSize = 520;
inline constexpr win::LRESULT kAIPHandled = 99;
inline constexpr win::LRESULT kAIPNotHandled = 98;

struct TAIPMessage {
  std::string Identifier;       // UTF-8 here, UTF-16 in the block
  std::vector<win::BYTE> Data;  // as sent
};

// "AIP_" + the MD5 of the UTF-16LE text "74248:" + the lower-cased key, in lower-case hex; an
// empty key means the file name of `programPath` (a Windows path).
std::string AIPPoolName(const std::string& key, const std::string& programPath);

// A raw command line without the program path: a quoted path goes up to its closing quote (the
// whole text without one) and one blank after it; else everything up to the first blank and that
// blank (a text without a blank stays whole).
std::string AIPCommandLineTail(const std::string& rawCommandLine);

// The command line as a pool message's data: UTF-16LE with a 0, or nothing for an empty text.
std::vector<win::BYTE> AIPCommandLineData(const std::string& commandLine);

// The message in a block of `size` bytes as the sender gave it: only with header 520, an
// identifier ended inside its field and 520 + data size within the block.
std::optional<TAIPMessage> ParseAIPMessageBlock(const win::BYTE* block, std::size_t size);

class TZVAppInstancePools;

class TAIPPool {
 public:
  // Raises EInvalidOperation when the mutex cannot be made.
  TAIPPool(TZVAppInstancePools& owner, const std::string& name);
  ~TAIPPool();
  TAIPPool(const TAIPPool&) = delete;
  TAIPPool& operator=(const TAIPPool&) = delete;

  const std::string& Name() const { return name_; }
  win::UINT Message() const { return message_; }
  bool Registered() const { return registered_; }
  // The command line of this start (after HandleStartup), or the last one another instance sent.
  const std::string& CommandLine() const { return commandLine_; }

  // The single-instance check. True when a live instance is listed: it got this start's tail and
  // was asked to come to the front, and the program ends with exit code 0. False when this
  // instance registered itself (or could not read the table) and the program goes on.
  bool HandleStartup();

  bool RegisterInstance();
  bool UnregisterInstance();
  // Window handles of every valid slot; false when the table could not be read.
  bool GetInstances(std::vector<win::HWND>& windows);
  // Offers the message to the windows in order until one answers 99; false when no block could
  // be made for it.
  bool SendAIPMessage(const TAIPMessage& message, const std::vector<win::HWND>& windows);

  // Both optional; Velocor assigns neither.
  std::function<win::LRESULT(TAIPPool& sender, const TAIPMessage& message, bool& handled)> OnMessage;
  std::function<void(TAIPPool& sender, const std::string& commandLine, bool& handled, bool fromMessage)>
      OnCommandLine;

  // The application window's handler for the pool's message (wParam: the block's number,
  // lParam: its size). Answers 0 for a block it does not take.
  win::LRESULT HandlePoolMessage(win::WPARAM wParam, win::LPARAM lParam);

 private:
  enum class TableOp { Register, Unregister, List };
  bool AccessTable(TableOp op, std::vector<win::HWND>* list);
  win::LRESULT Dispatch(const TAIPMessage& message);

  TZVAppInstancePools& owner_;
  std::string name_;
  std::unique_ptr<TSharedMem> table_;
  win::HANDLE mutex_ = nullptr;
  bool registered_ = false;
  std::string commandLine_;
  win::UINT message_ = 0;
};

class TZVAppInstancePools {
 public:
  // The process's pools: the program path and raw command line are the running program's.
  static TZVAppInstancePools& GetInstance();
  // Pools of a program with this path and raw command line; makes its application window.
  TZVAppInstancePools(std::string programPath, std::string rawCommandLine);
  ~TZVAppInstancePools();
  TZVAppInstancePools(const TZVAppInstancePools&) = delete;
  TZVAppInstancePools& operator=(const TZVAppInstancePools&) = delete;

  // Under the list lock: the pool of that name, else a new one.
  TAIPPool& GetPool(const std::string& key);

  win::HWND ApplicationWindow() const { return window_; }
  const std::string& ProgramPath() const { return programPath_; }
  const std::string& RawCommandLine() const { return rawCommandLine_; }
  // What a foreground request from another instance does (the main window raises itself).
  void SetOnRaise(std::function<void()> raise);

 private:
  friend class TAIPPool;
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  std::uint32_t NextRandom();

  std::string programPath_;
  std::string rawCommandLine_;
  win::HWND window_ = nullptr;
  std::function<void()> raise_;
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TAIPPool>> pools_;  // listed pools (a registered message each)
  std::vector<std::unique_ptr<TAIPPool>> unlisted_;
  std::mt19937 random_;
};

}  // namespace Velocor
