#include "recording/Segmenter.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace stationhub::recording {
namespace {

namespace fs = std::filesystem;

// Conversions whose output is a number (some pad with blanks).
bool numericConversion(char c) {
  return std::strchr("CdegGHIjklmMsSuUVwWyY", c) != nullptr;
}

std::string escaped(char c) {
  if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) return std::string("\\") + c;
  return std::string(1, c);
}

// The regular expression of the file names a pattern makes: literal text as
// it stands, each conversion as what it can expand to, and the optional
// uniquifying "-N" before the last dot that follows every conversion (or at
// the end).
std::string regexOf(const std::string& pattern) {
  size_t lastConversionEnd = 0;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == '%' && i + 1 < pattern.size()) lastConversionEnd = ++i + 1;
  size_t suffixAt = pattern.rfind('.');
  if (suffixAt == std::string::npos || suffixAt < lastConversionEnd) suffixAt = pattern.size();
  std::string out;
  // Conversions side by side of the same class ("%H%M%S") are written as one
  // group with a least length ("[0-9 ]{3,}"), the same names: a run of
  // groups each with "+" makes the library's matcher try every way of
  // cutting a name among them, which for a long run takes minutes.
  std::string runClass;
  int runLength = 0;
  auto endRun = [&] {
    if (runLength > 0)
      out += runClass + (runLength == 1 ? "+" : "{" + std::to_string(runLength) + ",}");
    runLength = 0;
  };
  auto group = [&](const std::string& cls) {
    if (runLength > 0 && cls != runClass) endRun();
    runClass = cls;
    ++runLength;
  };
  auto literal = [&](const std::string& text) {
    endRun();
    out += text;
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (i == suffixAt) literal("(-[0-9]+)?");
    const char c = pattern[i];
    if (c != '%' || i + 1 >= pattern.size()) {
      literal(escaped(c));
      continue;
    }
    // Flags, width and the E or O modifier, then the conversion.
    size_t j = i + 1;
    while (j < pattern.size() && std::strchr("_-0^#", pattern[j]) != nullptr) ++j;
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
    if (j < pattern.size() && (pattern[j] == 'E' || pattern[j] == 'O')) ++j;
    if (j >= pattern.size()) {
      literal(escaped('%'));
      continue;
    }
    const char conversion = pattern[j];
    if (conversion == '%')
      literal("%");
    else if (conversion == 'n')
      literal("\n");
    else if (conversion == 't')
      literal("\t");
    else if (numericConversion(conversion))
      group("[0-9 ]");
    else
      group("[^/]");
    i = j;
  }
  endRun();
  if (suffixAt == pattern.size()) out += "(-[0-9]+)?";
  return out;
}

bool exists(const std::string& name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(name, ec));
}

}  // namespace

SegmentNames::SegmentNames(std::string pattern) : pattern_(std::move(pattern)) {
  const fs::path p(pattern_);
  fileName_ = p.filename().string();
  folder_ = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  try {
    regex_ = std::regex(regexOf(fileName_));
    regexOk_ = true;
  } catch (const std::regex_error&) {
    regexOk_ = false;
  }
}

std::string SegmentNames::problem() const {
  if (fileName_.empty() || fileName_ == "." || fileName_ == "..")
    return "the pattern names no file";
  const fs::path p(pattern_);
  if (p.has_parent_path() && p.parent_path().string().find('%') != std::string::npos)
    return "conversions (%) are taken in the file name only, not in its folder";
  if (!regexOk_) return "the pattern cannot be matched";
  const std::string sample = expand(std::time(nullptr));
  if (sample.empty()) return "the pattern expands to nothing";
  // The folder holds no conversion, so the expansion starts with it as it is
  // written; what follows must be one file name that the pattern knows as
  // its own, or the files would land elsewhere (%D and %x give slashes) or
  // never be found again by retention (an unfinished conversion, which the
  // C library writes out in its own way).
  const std::string file = sample.substr(pattern_.size() - fileName_.size());
  if (file.find('/') != std::string::npos)
    return "a conversion in the file name gives a slash (%D, %x): use %F, or %d-%m-%y";
  if (!matches(file))
    return "the file name's conversions cannot be told from other text (an unfinished or "
           "unknown conversion?)";
  return {};
}

std::string SegmentNames::expand(std::time_t when) const {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  char buffer[4096];
  const size_t n = std::strftime(buffer, sizeof buffer, pattern_.c_str(), &local);
  return std::string(buffer, n);
}

std::string SegmentNames::next(std::time_t when, const std::string& current) const {
  const std::string base = expand(when);
  if (base.empty()) return {};
  if (base != current && !exists(base)) return base;
  const fs::path p(base);
  const std::string stem = (p.parent_path() / p.stem()).string();
  const std::string extension = p.extension().string();
  for (int n = 2;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + extension;
    if (candidate != current && !exists(candidate)) return candidate;
  }
}

bool SegmentNames::matches(const std::string& fileName) const {
  return regexOk_ && std::regex_match(fileName, regex_);
}

Segmenter::Segmenter(const SegmentNames& names, std::chrono::milliseconds period,
                     FileSwitch& target)
    : names_(names), period_(period), target_(target) {}

std::string Segmenter::firstFile(std::time_t wallNow) {
  current_ = names_.next(wallNow);
  return current_;
}

void Segmenter::started(bool recording, Clock::time_point now) {
  recording_ = recording;
  startedAtCut_ = false;
  written_ = 0;
  fileStart_ = now;
  runStart_ = now;
  lastVideo_.reset();
  files_ = recording ? 1 : 0;
}

Segmenter::Event Segmenter::moveTo(const std::string& name, Clock::time_point now, Event success) {
  const bool ok = !name.empty() && target_.switchTo(name);
  current_ = name;
  recording_ = ok;
  startedAtCut_ = true;
  written_ = 0;
  fileStart_ = now;
  if (!ok) return Event::kFailed;
  if (success == Event::kSwitched) ++files_;
  return success;
}

Segmenter::Event Segmenter::beforeFrame(bool video, bool key, std::time_t wallNow,
                                        Clock::time_point now) {
  if (video) lastVideo_ = now;
  // Without video for a whole period (since the last video frame, or since the
  // run began), audio frames are where files may start.
  const Clock::time_point videoSince = lastVideo_ ? *lastVideo_ : runStart_;
  const bool cut = video ? key : now - videoSince >= period_;
  Event event = Event::kNone;
  if (cut) {
    if (!recording_) {
      // A file that could not be created (a full disk) is tried again at the
      // next boundary, a period after the last try, not at every cut: while
      // the disk stays full each try leaves nothing, and trying less often
      // costs nothing that trying at every key frame would have saved.
      if (now - fileStart_ >= period_)
        event = moveTo(names_.next(wallNow, current_), now, Event::kSwitched);
    } else if (!startedAtCut_) {
      if (written_ > 0) {
        event = moveTo(current_, now, Event::kRestarted);
      } else {
        startedAtCut_ = true;
        fileStart_ = now;
      }
    } else if (now - fileStart_ >= period_) {
      event = moveTo(names_.next(wallNow, current_), now, Event::kSwitched);
    }
  }
  if (recording_ && video) ++written_;
  return event;
}

}  // namespace stationhub::recording
