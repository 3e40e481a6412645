// The shipped player with one clip on its timeline, on the simulated card:
// kept apart from the importer's records, whose host suites share names
// with the player's.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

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

 private:
  struct State;
  std::unique_ptr<State> s_;
};
