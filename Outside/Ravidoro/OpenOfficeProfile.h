#pragma once
// The office suite's settings file that keeps its history lists (Common.xcu): the entries of
// History/PickList and History/List, each a node with a URL, and the writer that gives the file
// back without the entries dropped.
//
// The file is the user's and so outside input: it is read without the network, without loading
// any DTD and without expanding entities; a value that holds an entity reference is not taken
// (its file is unknown), and the serialized file keeps the reference as written. A file that is
// not well-formed, not such a settings file, or larger than kMaxProfileBytes is refused with a
// sentence saying why.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Ravidoro {

constexpr std::size_t kMaxProfileBytes = 16u << 20;

struct TOpenOfficeHistoryItem {
  std::string List;   // "PickList" or "List"
  std::string Node;   // the node's name ("p0")
  std::string Url;    // as the file holds it ("file:///C:/My%20Docs/a.odt")
  std::string Entry;  // the URL as a local path, still percent-encoded ("C:\My%20Docs\a.odt"); empty for others
};

class TOpenOfficeProfile {
 public:
  TOpenOfficeProfile();
  ~TOpenOfficeProfile();
  TOpenOfficeProfile(const TOpenOfficeProfile&) = delete;
  TOpenOfficeProfile& operator=(const TOpenOfficeProfile&) = delete;

  // False, with Error(), for a file that is refused; what was read before is dropped.
  bool Parse(std::string_view bytes);
  const std::string& Error() const { return error_; }
  const std::vector<TOpenOfficeHistoryItem>& Items() const { return items_; }
  // Drops every history node whose Entry equals `entry` (case-insensitively); their number.
  int RemoveEntry(std::string_view entry);
  bool Modified() const { return modified_; }
  // The file as it now stands; empty when nothing was parsed.
  std::string Serialize() const;

 private:
  struct Doc;
  std::unique_ptr<Doc> doc_;
  std::vector<TOpenOfficeHistoryItem> items_;
  std::string error_;
  bool modified_ = false;
  void Collect();
};

// A "file:///C:/..." URL as a Windows path with its percent escapes kept; empty for any other URL.
std::string LocalEntryOfFileUrl(std::string_view url);

}  // namespace Ravidoro
