#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "relay/StationSettings.h"

namespace stationhub::relay {

// The stations the window and the command line edit; the file carries sixteen.
inline constexpr int kEditedStations = 4;

// The choices the window offers, by position, as the settings file stores them.
inline constexpr std::array<const char*, 6> kFrameRateTexts = {
    "30 (NTSC) , 25 (PAL) frame/sec",        "15 (NTSC) , 12.5 (PAL) frame/sec",
    "7.5 (NTSC) , 6.25 (PAL) frame/sec",     "3.75 (NTSC) , 3.125 (PAL) frame/sec",
    "1.875 (NTSC) , 1.5625 (PAL) frame/sec", "0.9375 (NTSC) , 0.78125 (PAL) frame/sec",
};
// Frames a second at each frame-rate position, NTSC and PAL.
inline constexpr std::array<const char*, 6> kNtscFrameRates = {"30",   "15",    "7.5",
                                                               "3.75", "1.875", "0.9375"};
inline constexpr std::array<const char*, 6> kPalFrameRates = {"25",    "12.5",   "6.25",
                                                              "3.125", "1.5625", "0.78125"};
// Quantization is shown as position + 4 (4 to 29).
inline constexpr int kQuantizationShownMin = 4;
inline constexpr int kQuantizationEntries = 26;
// I-frame intervals at positions 0 to 5: 8 << position.
inline constexpr int kIFrameEntries = 6;

// Applies one "key=value" to a station's settings, with the values the window
// offers: address=IPV4-OR-HOST, used=1|0, mode=ntsc|pal, rate=FRAMES/S (one
// of the NTSC or PAL rates of a position), quant=4..29, iframe=8|16|...|256,
// channels=0,1,... or "none". Returns the reason when the text is not one of
// them; the settings are then as they were.
std::optional<std::string> applyStationSetting(StationSettings& settings,
                                               std::string_view assignment);

// What the keys take, for usage text.
std::string stationSettingKeysHelp();

// A readable table of the edited stations: station, used, address, mode,
// frame rate, quantization, I-frame interval and enabled channels, one line
// each under a header line. Positions outside the window's lists are shown as
// "position N".
std::string formatStationTable(const SettingsRecords& records);

// True when one of the edited stations is used.
bool anyStationUsed(const SettingsRecords& records);

}  // namespace stationhub::relay
