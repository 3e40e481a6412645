// The shipped player with one clip on its timeline, on the simulated card:
// kept apart from the importer's records, whose host suites share names
// with the player's.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class SimHost;

class PlayerClip {
 public:
  // Loads VYRPlayer.prm beside the program and gives it a 720 x 486 UYVY
  // timeline at 30000/1001 holding the clip for frames frames.
  PlayerClip(SimHost& host, const std::string& clip, int frames);
  ~PlayerClip();
  // The timeline instance, or null when anything failed.
  void* Instance() const;
  HMODULE Module() const;
  // What the player answered to the start-up the host sent first.
  const std::string& StartUpReply() const;
  // Stops and disposes the instance (the player releases its readers).
  bool Dispose();
  // A selector of the player on its instance, on the calling thread.
  int32_t Call(int32_t selector, void* arg);
  // Moves the instance to a frame of its timeline (selector 56), which
  // shows that frame as a still.
  int32_t SeekToFrame(int frame);
  // The stills the card was given, in order (the card's descriptors).
  std::vector<std::vector<uint8_t>> Stills();
  // The pixels of the last still the card was given, pitch x lines bytes
  // read from where its descriptor points; empty when none was given.
  std::vector<uint8_t> LastStillPixels();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
