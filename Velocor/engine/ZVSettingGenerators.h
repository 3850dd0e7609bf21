#pragma once
// Setting generators: the groups of input widgets on a details page, and the page messages that
// come back from them.
//
// A page message is "Event:Name:Value": Event begins with "#" (the generators do not look at it),
// Name is the widget's name and Value its value (text after a third ":" is not part of it; a
// missing field is empty). A value a widget does not offer is passed on to its owner, which
// decides. Only a message with control characters or bytes that are not UTF-8, and a numeric
// value the entry field cannot hold, are refused; they change nothing. Attribute values are always escaped;
// captions, label texts and titles are plain text and escaped too; explanations and the links'
// PreHTML are markup, so a text from the machine in them must be escaped by whoever adds it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct TZVPageMessage {
  std::string Event;
  std::string Name;
  std::string Value;
};

// Splits a page message into its three fields (missing ones empty); nullopt when it holds control
// characters or text that is not UTF-8.
std::optional<TZVPageMessage> ParsePageMessage(const std::string& Msg);

class TZVSettingGenerator {
 public:
  TZVSettingGenerator(std::string Caption, std::string Name) : Caption(std::move(Caption)), Name(std::move(Name)) {}
  virtual ~TZVSettingGenerator() = default;
  // Clears Html and writes the generator's markup.
  virtual void GetHTML(std::string& Html) = 0;
  // True when the message was for this generator and was taken.
  virtual bool HandleMessage(const std::string& Msg) = 0;

  std::string Caption;
  std::string Name;

 protected:
  // Opens the outer and inner blocks; CloseBlocks closes them.
  void OpenBlocks(std::string& Html, const char* innerClass) const;
  static void CloseBlocks(std::string& Html);
  // "%2d": the option numbers 1 to 9 get a leading blank.
  std::string ElementId(int number) const;
  static std::string ClassExtension(bool recommended, bool isDefault);
};

struct TZVOptionType {
  std::string Caption;
  std::string Value;
  bool Checked = false;
  bool Recommended = false;
  bool Default = false;
  std::string Explanation;
};

class TZVSettingGeneratorChooseOne : public TZVSettingGenerator {
 public:
  using TZVSettingGenerator::TZVSettingGenerator;
  void AddOption(const std::string& Caption, const std::string& Value, bool Checked, bool Recommended, bool Default,
                 const std::string& Explanation);
  void GetHTML(std::string& Html) override;
  bool HandleMessage(const std::string& Msg) override;
  const std::vector<TZVOptionType>& Options() const { return options_; }

  std::function<void(const std::string& Name, const std::string& Value)> OnChange;

 private:
  std::vector<TZVOptionType> options_;
};

class TZVSettingGeneratorCheckBox : public TZVSettingGenerator {
 public:
  using TZVSettingGenerator::TZVSettingGenerator;
  void GetHTML(std::string& Html) override;
  bool HandleMessage(const std::string& Msg) override;

  std::string LabelText;
  bool Recommended = false;
  bool Default = false;
  bool Checked = false;
  std::function<void(const std::string& Name, const std::string& Value)> OnChange;
};

class TZVSettingGeneratorCheckBoxNew : public TZVSettingGenerator {
 public:
  struct TOption {
    std::string Caption;
    std::string Value;
    bool Checked = false;
    bool Recommended = false;
    bool Default = false;
  };
  using TZVSettingGenerator::TZVSettingGenerator;
  void AddOption(const std::string& Caption, bool Checked, const std::string& Value, bool Recommended, bool Default);
  void GetHTML(std::string& Html) override;
  // Takes "Event:Name_OptionValue:1|0" for an option of the list.
  bool HandleMessage(const std::string& Msg) override;
  const std::vector<TOption>& Options() const { return options_; }

  std::function<void(const std::string& Name, const std::string& Value, bool Checked)> OnChange;

 private:
  std::vector<TOption> options_;
};

class TZVSettingGeneratorLink : public TZVSettingGenerator {
 public:
  struct TLink {
    std::string Caption, Title, Value, Explanation, PreHTML;
  };
  using TZVSettingGenerator::TZVSettingGenerator;
  void AddOption(const std::string& Caption, const std::string& Title, const std::string& PreHTML,
                 const std::string& Explanation, const std::string& Value);
  void GetHTML(std::string& Html) override;
  // Takes "Event:Name:LinkValue" for a link of the list.
  bool HandleMessage(const std::string& Msg) override;

  std::function<void(const std::string& Name, const std::string& Value)> OnChange;

 private:
  std::vector<TLink> links_;
};

class TZVSettingGeneratorChooseOneNumeric : public TZVSettingGenerator {
 public:
  struct TOption {
    int Value = 0;
    bool Recommended = false;
    bool Default = false;
  };
  // Unit: 0 milliseconds, 1 seconds, 2 none.
  TZVSettingGeneratorChooseOneNumeric(std::string Caption, std::string Name, int Value, std::uint8_t Unit);
  void AddOption(int Value, bool Recommended, bool Default);
  void GetHTML(std::string& Html) override;
  // A number sets Current, a text that is no number brings back Initial; a number below 0 or
  // longer than MaxLength digits is refused.
  bool HandleMessage(const std::string& Msg) override;

  std::uint8_t Unit;
  int Current;
  int Initial;
  int MaxLength = 5;
  std::function<void(const std::string& Name, int Value)> OnChange;

 private:
  std::vector<TOption> options_;
};
