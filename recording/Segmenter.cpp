#include "recording/Segmenter.h"

#include <algorithm>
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

bool exists(const std::string& name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(name, ec));
}

}  // namespace

// The names a pattern makes: literal text as it stands, each conversion as
// what it can expand to (a numeric one one or more digits or blanks, any
// other one or more characters but a slash), and the optional uniquifying
// "-N" before the last dot that follows every conversion (or at the end).
// The steps are matched by a set of positions walked once along the name,
// never by trying every way of cutting it: a name is matched in time
// proportional to its length times the pattern's, whatever the pattern (a
// backtracking regular expression took minutes for a run of conversions).
SegmentNames::SegmentNames(std::string pattern) : pattern_(std::move(pattern)) {
  const fs::path p(pattern_);
  fileName_ = p.filename().string();
  folder_ = p.has_parent_path() ? p.parent_path().string() : std::string(".");

  size_t lastConversionEnd = 0;
  for (size_t i = 0; i < fileName_.size(); ++i)
    if (fileName_[i] == '%' && i + 1 < fileName_.size()) lastConversionEnd = ++i + 1;
  size_t suffixAt = fileName_.rfind('.');
  if (suffixAt == std::string::npos || suffixAt < lastConversionEnd) suffixAt = fileName_.size();
  tail_ = fileName_.substr(suffixAt);

  auto literal = [&](char c) { steps_.push_back({Step::Kind::kLiteral, c, false}); };
  auto conversion = [&](Step::Kind kind) {
    // Conversions side by side of the same class ("%H%M%S") need one
    // character each and take any number more.
    if (!steps_.empty() && steps_.back().repeats && steps_.back().kind == kind) steps_.pop_back();
    steps_.push_back({kind, 0, false});
    steps_.push_back({kind, 0, true});
  };
  for (size_t i = 0; i < suffixAt; ++i) {
    const char c = fileName_[i];
    if (c != '%' || i + 1 >= fileName_.size()) {
      literal(c);
      continue;
    }
    // Flags, width and the E or O modifier, then the conversion.
    size_t j = i + 1;
    while (j < fileName_.size() && std::strchr("_-0^#", fileName_[j]) != nullptr) ++j;
    while (j < fileName_.size() && fileName_[j] >= '0' && fileName_[j] <= '9') ++j;
    if (j < fileName_.size() && (fileName_[j] == 'E' || fileName_[j] == 'O')) ++j;
    if (j >= fileName_.size()) {
      literal('%');
      continue;
    }
    const char c2 = fileName_[j];
    if (c2 == '%')
      literal('%');
    else if (c2 == 'n')
      literal('\n');
    else if (c2 == 't')
      literal('\t');
    else
      conversion(numericConversion(c2) ? Step::Kind::kDigitOrBlank : Step::Kind::kNotSlash);
    i = j;
  }
}

bool SegmentNames::matchesSteps(std::string_view text) const {
  const size_t end = steps_.size();
  std::vector<char> at(end + 1, 0), next(end + 1, 0);
  // A repeating step may also be passed by without a character.
  auto passRepeats = [&](std::vector<char>& set) {
    for (size_t i = 0; i < end; ++i)
      if (set[i] && steps_[i].repeats) set[i + 1] = 1;
  };
  at[0] = 1;
  passRepeats(at);
  for (const char c : text) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < end; ++i) {
      if (!at[i]) continue;
      const Step& step = steps_[i];
      const bool takes = step.kind == Step::Kind::kLiteral ? c == step.literal
                         : step.kind == Step::Kind::kDigitOrBlank
                             ? (c >= '0' && c <= '9') || c == ' '
                             : c != '/';
      if (!takes) continue;
      next[step.repeats ? i : i + 1] = 1;
      any = true;
    }
    if (!any) return false;
    passRepeats(next);
    at.swap(next);
  }
  return at[end] != 0;
}

std::string SegmentNames::problem() const {
  if (fileName_.empty() || fileName_ == "." || fileName_ == "..")
    return "the pattern names no file";
  const fs::path p(pattern_);
  if (p.has_parent_path() && p.parent_path().string().find('%') != std::string::npos)
    return "conversions (%) are taken in the file name only, not in its folder";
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
  if (fileName.size() < tail_.size() ||
      fileName.compare(fileName.size() - tail_.size(), tail_.size(), tail_) != 0)
    return false;
  const std::string_view head(fileName.data(), fileName.size() - tail_.size());
  if (matchesSteps(head)) return true;
  // Or the head as the pattern makes it, then "-N": a "-" and digits to its
  // end, so the "-" can only be the head's last one.
  const size_t dash = head.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == head.size()) return false;
  for (size_t i = dash + 1; i < head.size(); ++i)
    if (head[i] < '0' || head[i] > '9') return false;
  return matchesSteps(head.substr(0, dash));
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
