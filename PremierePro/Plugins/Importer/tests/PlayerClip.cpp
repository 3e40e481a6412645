/*
 * Drives the player module against a simulated card and host. The constructor attaches the card,
 * describes the sequence and clip to the simulated host, and loads the module with its
 * DeviceIoControl import pointed at the card's driver entry. It then starts the module, creates a
 * timeline instance and adds one segment holding the clip. Later calls reach the module's entry
 * with the host's standard parameters and the stored instance. A null instance, left by any failed
 * step, makes Call answer -1 and Dispose return false.
 */
#include "PlayerClip.h"

#include <cstring>
#include <vector>

#include "CardTestDevices.h"
#include "ImportPatch.h"
#include "SimCard.h"
#include "SimPlayback.h"

// Kept behind a pointer so the header names none of the simulation types; sim is built on the same
// host the clip was given.
struct PlayerClip::State {
  explicit State(SimHost& h) : host(h), sim(h) {}
  SimHost& host;
  SimCard card;
  SimPlaybackHost sim;
  LoadedPlugin player;
  void* instance = nullptr;
  std::string startUpReply;
};

PlayerClip::PlayerClip(SimHost& host, const std::string& clip, int frames) : s_(new State(host)) {
  if (!s_->card.Attach(cardtest::DevicePath(0).c_str()) || !cardtest::RegisterCards(1)) return;
  const int32_t num = 30000, den = 1001;
  s_->sim.SetSequence(720, 486, num, den, 0x59565955);
  s_->sim.SetTimebase(num, den);
  s_->sim.SetFileRect(clip, 720, 486);
  if (!s_->player.Load(PathBesideProgram("VYRPlayer.prm").c_str(), "xPlayEntry")) return;
  // After this, the module's imported DeviceIoControl resolves to SimCard::DriverEntry(), so its
  // device calls land on the simulated card attached above.
  if (!PatchModuleImport(s_->player.module, "kernel32.dll", "DeviceIoControl",
                         reinterpret_cast<void*>(SimCard::DriverEntry())))
    return;
  // The host starts a playback module before it makes any instance.
  if (host.StartUp(s_->player.entry, &s_->startUpReply) != 0) return;
  HostStdParms* p = host.StdParms();
  std::vector<uint8_t> timeline = s_->sim.TimelineRecord(num, den, frames, 1, 1);
  void* instance = nullptr;
  // The instance is stored only once the module reports 0, so a failure here leaves Instance()
  // null.
  if (s_->player.entry(21, p, &instance, timeline.data()) != 0) return;
  s_->instance = instance;
  void* node = s_->sim.File(clip, 0x41564956, 0x55595659, num, den);
  // The segment starts at 0 and lasts frames times the ticks of one 30000/1001 frame.
  std::vector<uint8_t> segment = s_->sim.SegmentRecord(0, frames * SimPlaybackHost::TicksPerFrame(num, den), node);
  // A rejected segment disposes the instance at once, so Instance() reports the failure.
  if (s_->player.entry(31, p, instance, segment.data()) != 0) Dispose();
}

PlayerClip::~PlayerClip() {
  Dispose();
  cardtest::RemoveCards();
}

void* PlayerClip::Instance() const { return s_->instance; }
HMODULE PlayerClip::Module() const { return s_->player.module; }
const std::string& PlayerClip::StartUpReply() const { return s_->startUpReply; }

bool PlayerClip::Dispose() {
  if (!s_->instance) return false;
  HostStdParms* p = s_->host.StdParms();
  // The second selector is sent only when the first returns 0, and the instance is cleared either
  // way, so a later Dispose returns false.
  const bool ok = s_->player.entry(10, p, s_->instance, nullptr) == 0 && s_->player.entry(12, p, s_->instance, nullptr) == 0;
  s_->instance = nullptr;
  return ok;
}

int32_t PlayerClip::Call(int32_t selector, void* arg) {
  if (!s_->instance) return -1;
  return s_->player.entry(selector, s_->host.StdParms(), s_->instance, arg);
}

std::vector<std::vector<uint8_t>> PlayerClip::Stills() { return s_->card.Stills(); }

int32_t PlayerClip::SeekToFrame(int frame) {
  // Uses the same fixed rate and tick unit as the constructor's segment.
  int64_t t = frame * SimPlaybackHost::TicksPerFrame(30000, 1001);
  return Call(56, &t);
}

std::vector<uint8_t> PlayerClip::LastStillPixels() {
  const std::vector<std::vector<uint8_t>> stills = s_->card.Stills();
  // A descriptor under 20 bytes cannot hold the fields read at offsets 0, 12 and 16.
  if (stills.empty() || stills.back().size() < 20) return {};
  const std::vector<uint8_t>& d = stills.back();
  uint64_t address;
  uint32_t pitch, lines;
  std::memcpy(&address, &d[0], 8);
  std::memcpy(&pitch, &d[12], 4);
  std::memcpy(&lines, &d[16], 4);
  // Reads this process's memory at the address the descriptor holds; pitch times lines is widened
  // to size_t first.
  const uint8_t* sent = reinterpret_cast<const uint8_t*>(uintptr_t(address));
  return std::vector<uint8_t>(sent, sent + size_t(pitch) * lines);
}
