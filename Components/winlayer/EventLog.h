#pragma once
// The event log component: reads, backs up, clears and writes one event log of this or another
// computer, turns each record into an event item, gives each event its description from the
// source's message files, names categories, and tells its owner on the main thread when the
// live log changes.
//
// Threads: the component belongs to the thread that made it (the main thread). Its one wait
// thread only waits on the change and stop events and queues a notice for the main thread's
// dispatcher; the destructor stops and joins the thread, and a notice still queued then finds
// the component gone and does nothing.
//
// Descriptions never run a format interpreter over text that holds insertion strings: the
// message file's text is formatted with the strings as arguments once, and "%%<n>" parameter
// references are then replaced as plain text.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Components/winlayer/BrowsReg.h"
#include "Components/winlayer/NTCommon.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/modules/MachineModules.h"

namespace winlayer {

enum TEventType { EVT_SUCCESS, EVT_ERROR, EVT_WARNING, EVT_INFORMATION, EVT_AUDIT_SUCCESS, EVT_AUDIT_FAILURE };
enum TLogReadMode { lrmRandom, lrmSequential };
enum TDirection { drNothing, drForward, drBackward };

win::WORD EventTypeToWord(TEventType type);
// Any word that is no event type gives EVT_SUCCESS.
TEventType WordToEventType(win::WORD word);

class TNTEventLog;
class TEventItem;

// The data bytes of one item.
class TByteList {
 public:
  explicit TByteList(TEventItem& item) : item_(item) {}
  int Count() const;
  // Raises std::out_of_range outside 0 to Count - 1.
  win::BYTE Items(int index) const;
  void SetItems(int index, win::BYTE value);
  void Clear();
  void Add(win::BYTE value);

 private:
  TEventItem& item_;
};

class TEventItem {
 public:
  explicit TEventItem(TNTEventLog* log) : owner_(log), bytes_(*this) {}
  TEventItem(const TEventItem&) = delete;
  TEventItem& operator=(const TEventItem&) = delete;

  TNTEventLog* Owner() const { return owner_; }
  int Index = 0;
  win::DWORD RecordNumber = 0;
  TDateTime TimeGenerated = 0;  // UTC
  TDateTime TimeWritten = 0;
  win::DWORD EventID = 0;
  TEventType EventType = EVT_SUCCESS;
  std::vector<std::string> Strings;
  win::WORD Category = 0;
  std::string CategoryName;
  std::string SourceName;
  std::string ComputerName;
  std::vector<win::BYTE> Data;
  std::vector<win::BYTE> SID;
  int DataLength() const { return static_cast<int>(Data.size()); }
  int SIDLength() const { return static_cast<int>(SID.size()); }
  TByteList& Bytes() { return bytes_; }

  void LoadData(const win::EventLogRecord& record, win::DWORD oldestRecordNumber);
  // "DOMAIN\account", or "N/A" without a SID or when the SID has no name; looked up once.
  std::string GetEventUserName();
  void SetSID(const win::BYTE* buffer, std::size_t length);
  void SetData(const win::BYTE* buffer, std::size_t length);
  // Copies everything but the owner and the cached user name.
  void Assign(const TEventItem& source);
  void Clear();
  TDateTime GetLocalTimeGenerated() const { return UTCTimeToLocalTime(TimeGenerated); }
  TDateTime GetLocalTimeWritten() const { return UTCTimeToLocalTime(TimeWritten); }

 private:
  TNTEventLog* owner_;
  TByteList bytes_;
  std::optional<std::string> userName_;
};

// The items read so far, by record number; an item already present is not added again.
class TEventCache {
 public:
  // Takes the item; returns the one kept for its record number.
  TEventItem* addEvent(std::unique_ptr<TEventItem> item);
  TEventItem* GetEvent(win::DWORD recordNumber) const;
  void Clear() { items_.clear(); }
  std::size_t Count() const { return items_.size(); }

 private:
  std::map<win::DWORD, std::unique_ptr<TEventItem>> items_;
};

// One line per resolved category: the source, the category number, "=", the name.
class TCategoryCache {
 public:
  void Add(const std::string& source, win::WORD category, const std::string& name);
  void GetCategoryName(const std::string& source, win::WORD category, std::string& name, bool& found) const;
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

using TDescriptionNotFound = std::function<void(TNTEventLog& sender, std::string& message)>;

class TNTEventLog : public TNTPersistent {
 public:
  // The most a message written by Add holds, and the most insertion strings an event has.
  static constexpr std::size_t kMaxMessage = 16383;
  static constexpr std::size_t kMaxStrings = 4096;

  explicit TNTEventLog(TComponent* owner = nullptr);
  ~TNTEventLog() override;

  void SetMachineName(const std::string& value) override;
  bool Active() const { return logHandle_ != nullptr; }
  void SetActive(bool value);
  std::string SourceName;
  std::string BackupFileName;
  bool IncludeUserName = true;
  std::function<void(TNTEventLog&)> OnChange;
  TDescriptionNotFound OnDescriptionNotFound;
  TLogReadMode LogReadMode() const { return logReadMode_; }
  void SetLogReadMode(TLogReadMode value);

  int Count() { return GetCount(); }
  int GetCount();
  int GetLastCount();
  int GetOldestRecordNumber();
  // The description of the event at Index (0 is the oldest record).
  std::string GetItems(int index);
  // The item at Index, owned by the component: valid until the log closes or, reading at
  // random, until the next fetch that misses.
  TEventItem* GetObjects(int index);

  void BackupEventlog();
  void Clear();
  void Add(TEventType eventType, const std::string& message);
  void AddObject(const TEventItem& item);
  void GetEventLogs(std::vector<std::string>& strings);
  std::unique_ptr<std::vector<std::string>> GetEventSources();

  // The source's registry values as "name=value" lines (message-file names resolved for this
  // or the remote computer); unchanged when the source has no key.
  void GetEventSourceProperties(const std::string& source, std::vector<std::string>& strings);
  std::string GetCategoryName(const std::string& source, win::WORD category);
  // Formats MessageId from the first file of Files (";"-separated) that has it.
  bool FormatMessageFromLibrary(const std::string& files, win::DWORD messageId, std::string& text,
                                const std::vector<std::string>* strings);
  // Replaces each "%%<n>" reference by parameter message n (from ParameterFiles, else the
  // system's); one that has none keeps a single "%". Plain text replacement, nothing else.
  void PrepareFormatParameters(const std::string& text, const std::string& parameterFiles, std::string& result,
                               std::vector<std::string>& parameters);
  void GetErrorMessage(const TEventItem& item, std::string& text);
  static bool IsFileName(const std::string& valueName);

  // How many wait-thread notices reached the main thread (tests).
  int NoticesDelivered() const { return noticesDelivered_; }

 protected:
  void Loaded() override;

 private:
  struct WaitState;
  void OpenEventLog();
  void OpenBackupEventLog();
  void CloseEventLog();
  void CheckSourceName() const;
  void RegisterEventSource();
  void DeregisterEventSource();
  // Registers the source, writes one event (with the user's SID when asked) and deregisters.
  void Report(win::WORD type, win::WORD category, win::DWORD eventId, const std::vector<std::string>& strings,
              const std::vector<win::BYTE>& data);
  std::optional<std::vector<win::BYTE>> GetLocalUserSid();
  void LogChanged();
  void HandleDescriptionNotFoundEvent(std::string& text);
  // Reads until the cache holds `wanted`; false when the log ended first, and with `goneIsMissing`
  // also when a seek read finds the record overwritten.
  bool ReadInto(win::DWORD flags, win::DWORD offset, win::DWORD wanted, bool goneIsMissing = false);
  win::modules::HMODULE LoadLibrarys(const std::string& files, win::DWORD flags);

  bool activeRead_ = false;  // Active as read from a stream, opened by Loaded
  win::HANDLE logHandle_ = nullptr;
  win::HANDLE sourceHandle_ = nullptr;
  TLogReadMode logReadMode_ = lrmSequential;
  TDirection direction_ = drNothing;
  int lastCount_ = -1;
  int oldestRecordNumber_ = -1;
  TEventCache eventCache_;
  TCategoryCache categoryCache_;
  TBrowseRegistry registry_;
  std::optional<std::vector<win::BYTE>> userSid_;
  bool userSidFailed_ = false;
  std::shared_ptr<WaitState> wait_;
  std::thread waitThread_;
  int noticesDelivered_ = 0;
};

}  // namespace winlayer
