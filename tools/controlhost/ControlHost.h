#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/control/Control.h"
#include "platform/control/ModuleLoader.h"

namespace stationhub::tools {

// The control host behind the controlhost program: loads modules, lists their
// classes, creates one control and runs steps on it, printing one line for
// each step and each event:
//
//   get:NAME            NAME = VALUE
//   set:NAME=VALUE      NAME := VALUE
//   call:NAME(ARG,...)  NAME -> RESULT   (an address argument is given as hex:BYTES)
//   wait:SECONDS        runs the event loop; events print as they fire
//   save                saved HEX
//   load:HEX            loaded
//   design, run         mode design / mode run
//   show                shown
//   members             the dispatch and event tables
//
// Events print as "event NAME(ARG, ARG, ...)", a data address as '@' followed
// by the size of its block, a string with its control characters escaped.
// A failing step prints one line to the error stream and ends the run.
class ControlHost : private control::ControlSite {
 public:
  ControlHost(std::ostream& out, std::ostream& err);
  ~ControlHost() override;

  control::ModuleLoader& loader() { return loader_; }

  // Prints every module on the search path and its classes. False when none.
  bool listModules();
  // Creates the control; false (error printed) when no module lists it.
  bool create(std::string_view identifier);
  // Runs one step; false (error printed) when it fails.
  bool runStep(std::string_view step);
  control::Control* control() const { return control_.get(); }

 private:
  void controlEvent(control::Control& control, const control::EventEntry& event,
                    std::span<const control::Value> args) override;

  bool fail(const std::string& message);
  bool get(std::string_view name);
  bool set(std::string_view assignment);
  bool call(std::string_view expression);
  bool wait(std::string_view seconds);
  bool load(std::string_view hex);
  void members();

  std::ostream& out_;
  std::ostream& err_;
  control::ModuleLoader loader_;
  std::unique_ptr<control::Control> control_;
};

// A value as the host prints it: its text, with the control characters and
// backslashes of a string written as C escapes ("\r\n" for CR LF), so that every
// step and event stays on one line.
std::string printable(const control::Value& value);

// Hex text of bytes ("0a1b..."), and back (false on odd length or a non-hex digit).
std::string toHex(const std::vector<uint8_t>& bytes);
bool fromHex(std::string_view text, std::vector<uint8_t>& bytes);

}  // namespace stationhub::tools
