#pragma once

#include <string>
#include <vector>

namespace stationhub::relay::live {

struct WallTile {
  int station = 0;
  int channel = 0;
};

// The live pages: plain HTML and one script (/live/player.js) the relay
// serves, no build step, no framework, nothing from elsewhere.
std::string renderChannelPage(int station, int channel);
std::string renderWall(const std::vector<WallTile>& tiles);
const std::string& playerScript();
// The audio worklet that takes the microphone's samples for "Hold to talk".
const std::string& talkCaptureScript();

}  // namespace stationhub::relay::live
