#include "Velocor/ui/ZVAppInstancePools.h"

#include <algorithm>
#include <cstring>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QString>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"

namespace Velocor {

namespace {

constexpr win::DWORD kMutexWait = 2000;
constexpr win::UINT kSendTimeout = 5000;
constexpr int kBlockAttempts = 5;
constexpr std::size_t kPathChars = 259;
constexpr std::size_t kIdentifierChars = 255;
constexpr std::size_t kIdentifierField = 512;
constexpr char kBlockPrefix[] = "ZVAIP_MEM_";

// UTF-16LE bytes of at most `chars` units of `text`, cut on a whole character.
std::vector<win::BYTE> Utf16Cut(const std::string& text, std::size_t chars) {
  std::u16string u = win::Utf8ToUtf16(text);
  if (u.size() > chars) {
    u.resize(chars);
    if (!u.empty() && u.back() >= 0xD800 && u.back() <= 0xDBFF) u.pop_back();
  }
  std::vector<win::BYTE> out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    out.push_back(win::BYTE(c));
    out.push_back(win::BYTE(c >> 8));
  }
  return out;
}

std::string FileNameOf(const std::string& path) {
  std::size_t const cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A slot as the table holds it.
struct Slot {
  win::DWORD size = 0;
  win::DWORD window = 0;
  win::DWORD pid = 0;
};
Slot ReadSlot(const win::BYTE* p) { return {win::ReadLe32(p), win::ReadLe32(p + 4), win::ReadLe32(p + 8)}; }

win::HWND WindowOf(win::DWORD handle) { return reinterpret_cast<win::HWND>(std::uintptr_t(handle)); }

// Valid: a slot in use whose window still exists and belongs to its process.
bool IsValid(const Slot& s) {
  if (s.size != kAIPSlotSize || s.window == 0 || s.pid == 0) return false;
  win::DWORD pid = 0;
  return win::GetWindowThreadProcessId(WindowOf(s.window), &pid) != 0 && pid == s.pid;
}

bool SameInstance(const Slot& a, const Slot& b) {
  return IsValid(a) && IsValid(b) && a.window == b.window && a.pid == b.pid;
}

win::BYTE* SlotAt(win::BYTE* table, win::DWORD i) { return table + 8 + i * kAIPSlotSize; }

}  // namespace

std::string AIPPoolName(const std::string& key, const std::string& programPath) {
  std::string const poolKey = key.empty() ? FileNameOf(programPath) : key;
  QString const text = QStringLiteral("%1:%2").arg(kAIPTableSize).arg(QString::fromStdString(poolKey).toLower());
  QByteArray utf16;
  for (QChar c : text) {
    utf16.append(char(c.unicode() & 0xFF));
    utf16.append(char(c.unicode() >> 8));
  }
  QByteArray const digest = QCryptographicHash::hash(utf16, QCryptographicHash::Md5);
  if (digest.size() != 16) {
    // Without a digest the name keeps the text's last 17 characters.
    QString const tail = text.mid(std::max<qsizetype>(0, text.size() - 17));
    return "AIP_" + tail.toStdString();
  }
  return "AIP_" + digest.toHex().toStdString();
}

std::string AIPCommandLineTail(const std::string& raw) {
  if (!raw.empty() && raw[0] == '"') {
    std::size_t const close = raw.find('"', 1);
    if (close == std::string::npos) return {};
    std::size_t from = close + 1;
    if (from < raw.size() && raw[from] == ' ') ++from;
    return raw.substr(from);
  }
  std::size_t const blank = raw.find(' ');
  return blank == std::string::npos ? raw : raw.substr(blank + 1);
}

std::vector<win::BYTE> AIPCommandLineData(const std::string& commandLine) {
  if (commandLine.empty()) return {};
  return win::Utf8ToUtf16LEBytes(commandLine, true);
}

std::optional<TAIPMessage> ParseAIPMessageBlock(const win::BYTE* p, std::size_t size) {
  if (!p || size < kAIPMessageHeaderSize || win::ReadLe32(p) != kAIPMessageHeaderSize) return std::nullopt;
  std::size_t chars = 0;
  while (chars <= kIdentifierChars && win::ReadLe16(p + 4 + 2 * chars) != 0) ++chars;
  if (chars > kIdentifierChars) return std::nullopt;
  std::optional<std::string> identifier = win::Utf16LEBytesToUtf8(p + 4, 2 * chars);
  win::DWORD const dataSize = win::ReadLe32(p + 4 + kIdentifierField);
  if (!identifier || std::uint64_t(kAIPMessageHeaderSize) + dataSize > size) return std::nullopt;
  return TAIPMessage{*identifier,
                     std::vector<win::BYTE>(p + kAIPMessageHeaderSize, p + kAIPMessageHeaderSize + dataSize)};
}

// ---- TAIPPool ----

TAIPPool::TAIPPool(TZVAppInstancePools& owner, const std::string& name) : owner_(owner), name_(name) {
  mutex_ = win::CreateMutex(nullptr, false, name_ + "_M");
  if (!mutex_)
    throw EInvalidOperation("Failed to create TAIPPool mutex (GetLastError=" + std::to_string(win::GetLastError()) +
                            ")");
  message_ = win::RegisterWindowMessage("MSG_" + name_);
}

TAIPPool::~TAIPPool() {
  UnregisterInstance();
  if (mutex_) {
    win::DWORD const w = win::WaitForSingleObject(mutex_, kMutexWait);
    if (w == win::WAIT_OBJECT_0 || w == win::WAIT_ABANDONED) win::ReleaseMutex(mutex_);
    win::CloseHandle(mutex_);
  }
  table_.reset();
}

bool TAIPPool::AccessTable(TableOp op, std::vector<win::HWND>* list) {
  if (!mutex_ || (op == TableOp::List && !list)) return false;
  win::DWORD const waited = win::WaitForSingleObject(mutex_, kMutexWait);
  if (waited != win::WAIT_OBJECT_0 && waited != win::WAIT_ABANDONED) return false;
  struct Release {
    win::HANDLE m;
    ~Release() { win::ReleaseMutex(m); }
  } const release{mutex_};

  if (!table_) {
    try {
      table_ = std::make_unique<TSharedMem>(name_, kAIPTableSize);
    } catch (const EInvalidOperation&) {
      table_.reset();
      return false;
    }
    if (table_->CreatedNew()) {
      if (op == TableOp::List) {
        // A mere look does not keep the block alive.
        table_.reset();
        list->clear();
        return true;
      }
      std::memset(table_->Buffer(), 0, kAIPTableSize);
      win::WriteLe32(table_->Buffer(), kAIPTableSize);
      win::WriteLe32(table_->Buffer() + 4, 0);
    }
  }
  win::BYTE* const table = table_->Buffer();
  // Another process of the account may have written anything: never past the last slot.
  win::DWORD const inUse = std::min(win::ReadLe32(table + 4), kAIPMaxSlots);

  Slot own;
  own.size = kAIPSlotSize;
  own.window = win::DWORD(reinterpret_cast<std::uintptr_t>(owner_.ApplicationWindow()));
  win::GetWindowThreadProcessId(owner_.ApplicationWindow(), &own.pid);
  auto writeOwn = [&](win::BYTE* p) {
    std::memset(p, 0, kAIPSlotSize);
    win::WriteLe32(p, own.size);
    win::WriteLe32(p + 4, own.window);
    win::WriteLe32(p + 8, own.pid);
    std::vector<win::BYTE> const path = Utf16Cut(owner_.ProgramPath(), kPathChars);
    std::memcpy(p + 12, path.data(), path.size());
  };

  switch (op) {
    case TableOp::Register:
      for (win::DWORD i = 0; i < inUse; ++i) {
        if (IsValid(ReadSlot(SlotAt(table, i)))) continue;
        writeOwn(SlotAt(table, i));
        return IsValid(ReadSlot(SlotAt(table, i)));
      }
      if (inUse >= kAIPMaxSlots) return false;
      win::WriteLe32(table + 4, inUse + 1);
      writeOwn(SlotAt(table, inUse));
      return IsValid(ReadSlot(SlotAt(table, inUse)));
    case TableOp::Unregister: {
      bool found = false;
      for (win::DWORD i = 0; i < inUse; ++i) {
        if (!SameInstance(ReadSlot(SlotAt(table, i)), own)) continue;
        win::WriteLe32(SlotAt(table, i), 0);
        found = true;
      }
      return found;
    }
    case TableOp::List:
      list->clear();
      for (win::DWORD i = 0; i < inUse; ++i) {
        Slot const s = ReadSlot(SlotAt(table, i));
        if (IsValid(s)) list->push_back(WindowOf(s.window));
      }
      return true;
  }
  return false;
}

bool TAIPPool::RegisterInstance() {
  if (registered_) return true;
  registered_ = AccessTable(TableOp::Register, nullptr);
  return registered_;
}

bool TAIPPool::UnregisterInstance() {
  if (!registered_) return false;
  AccessTable(TableOp::Unregister, nullptr);
  registered_ = false;
  return true;
}

bool TAIPPool::GetInstances(std::vector<win::HWND>& windows) { return AccessTable(TableOp::List, &windows); }

bool TAIPPool::HandleStartup() {
  commandLine_ = AIPCommandLineTail(owner_.RawCommandLine());
  std::vector<win::HWND> windows;
  if (GetInstances(windows) && !windows.empty()) {
    SendAIPMessage({AIP_MESSAGE_ID_HANDLECOMMANDLINE, AIPCommandLineData(commandLine_)}, windows);
    win::SetForegroundWindow(windows.front());
    return true;
  }
  RegisterInstance();
  return false;
}

bool TAIPPool::SendAIPMessage(const TAIPMessage& message, const std::vector<win::HWND>& windows) {
  if (windows.empty()) return true;
  win::DWORD const size = kAIPMessageHeaderSize + win::DWORD(message.Data.size());
  std::unique_ptr<TSharedMem> block;
  std::uint32_t number = 0;
  for (int attempt = 0; attempt < kBlockAttempts && !block; ++attempt) {
    number = owner_.NextRandom();
    try {
      block = std::make_unique<TSharedMem>(kBlockPrefix + std::to_string(number), size);
      if (!block->CreatedNew()) block.reset();
    } catch (const EInvalidOperation&) {
      block.reset();
    }
  }
  if (!block) return false;
  win::BYTE* const p = block->Buffer();
  std::memset(p, 0, kAIPMessageHeaderSize);
  win::WriteLe32(p, kAIPMessageHeaderSize);
  std::vector<win::BYTE> const id = Utf16Cut(message.Identifier, kIdentifierChars);
  std::memcpy(p + 4, id.data(), id.size());
  win::WriteLe32(p + 4 + kIdentifierField, win::DWORD(message.Data.size()));
  if (!message.Data.empty()) std::memcpy(p + kAIPMessageHeaderSize, message.Data.data(), message.Data.size());
  for (win::HWND w : windows) {
    win::DWORD_PTR result = 0;
    if (win::SendMessageTimeout(w, message_, number, size, win::SMTO_BLOCK | win::SMTO_ABORTIFHUNG, kSendTimeout,
                                &result) &&
        result == win::DWORD_PTR(kAIPHandled))
      break;
  }
  return true;
}

win::LRESULT TAIPPool::HandlePoolMessage(win::WPARAM wParam, win::LPARAM lParam) {
  // Only a block that exists, of a number a sender can draw, whose header, identifier and data
  // all lie inside the size the sender gave.
  if (lParam < win::LPARAM(kAIPMessageHeaderSize) || lParam > win::LPARAM(0x7FFFFFFF) || wParam > 0x7FFFFFFEu)
    return 0;
  try {
    std::unique_ptr<TSharedMem> block =
        TSharedMem::OpenExisting(kBlockPrefix + std::to_string(wParam), win::DWORD(lParam));
    if (!block) return 0;
    std::optional<TAIPMessage> message = ParseAIPMessageBlock(block->Buffer(), std::size_t(lParam));
    if (!message) return 0;
    block.reset();
    return Dispatch(*message);
  } catch (...) {
    // A message the pool cannot take never ends the receiver.
    return 0;
  }
}

win::LRESULT TAIPPool::Dispatch(const TAIPMessage& message) {
  win::LRESULT result = kAIPNotHandled;
  if (OnMessage) {
    bool handled = false;
    result = OnMessage(*this, message, handled);
    if (handled) return result;
  }
  if (message.Identifier != AIP_MESSAGE_ID_HANDLECOMMANDLINE) return result;
  // The text up to its terminator (data size / 2 characters, the 0 included).
  std::size_t chars = message.Data.size() / 2;
  while (chars > 0 && win::ReadLe16(message.Data.data() + 2 * (chars - 1)) == 0) --chars;
  std::optional<std::string> text = win::Utf16LEBytesToUtf8(message.Data.data(), 2 * chars);
  commandLine_ = text.value_or(std::string());
  if (OnCommandLine) {
    bool handled = false;
    OnCommandLine(*this, commandLine_, handled, true);
    return handled ? kAIPHandled : kAIPNotHandled;
  }
  return result;
}

// ---- TZVAppInstancePools ----

TZVAppInstancePools& TZVAppInstancePools::GetInstance() {
  static TZVAppInstancePools* pools = [] {
    std::string path;
    win::GetModuleFileName(nullptr, path);
    return new TZVAppInstancePools(path, win::GetCommandLine());
  }();
  return *pools;
}

namespace {

// The application's title once the program has set it, else its program file's name without
// the extension, as the class library names a new application.
std::string ApplicationTitle(const std::string& programPath) {
  const QString title = QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
  if (!title.isEmpty()) return title.toStdString();
  std::string name = programPath.substr(programPath.find_last_of("/\\") + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

TZVAppInstancePools::TZVAppInstancePools(std::string programPath, std::string rawCommandLine)
    : programPath_(std::move(programPath)),
      rawCommandLine_(std::move(rawCommandLine)),
      random_(std::uint32_t(win::RandomBits())) {
  window_ = win::CreateWindowHandle(
      [this](win::HWND, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
        return WindowProc(message, wParam, lParam);
      },
      [this] {
        std::function<void()> raise;
        {
          std::lock_guard lock(lock_);
          raise = raise_;
        }
        if (raise) raise();
      },
      // The instance's window is the application's own, which Windows lists under the class
      // library's application class with the application's title.
      "TApplication", ApplicationTitle(programPath_));
}

TZVAppInstancePools::~TZVAppInstancePools() {
  {
    std::lock_guard lock(lock_);
    while (!pools_.empty()) pools_.pop_back();
    unlisted_.clear();
  }
  if (window_) win::DestroyWindow(window_);
}

TAIPPool& TZVAppInstancePools::GetPool(const std::string& key) {
  std::lock_guard lock(lock_);
  std::string const name = AIPPoolName(key, programPath_);
  for (auto& pool : pools_)
    if (pool->Name() == name) return *pool;
  auto pool = std::make_unique<TAIPPool>(*this, name);
  TAIPPool& made = *pool;
  (made.Message() != 0 ? pools_ : unlisted_).push_back(std::move(pool));
  return made;
}

void TZVAppInstancePools::SetOnRaise(std::function<void()> raise) {
  std::lock_guard lock(lock_);
  raise_ = std::move(raise);
}

win::LRESULT TZVAppInstancePools::WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  TAIPPool* target = nullptr;
  {
    std::lock_guard lock(lock_);
    for (auto& pool : pools_)
      if (pool->Message() == message) target = pool.get();
  }
  return target ? target->HandlePoolMessage(wParam, lParam) : 0;
}

std::uint32_t TZVAppInstancePools::NextRandom() {
  std::lock_guard lock(lock_);
  return std::uniform_int_distribution<std::uint32_t>(0, 0x7FFFFFFE)(random_);
}

}  // namespace Velocor
