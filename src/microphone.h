#pragma once
// The dictation's microphone and sounds: which source a recording opens
// (the chosen one, or the default where it is not there), the sound server
// behind the list, the sounds at start, end and failure, the live input
// level and the note after a silent recording.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recorder.h"
#include "result.h"
#include "shell/app.h"
#include "sound_server.h"

namespace kalvora {

// What one recording opened.
struct RecordingStart {
  Result<void> started = ok();
  // The human name of the microphone recorded; empty where the sound server
  // does not say.
  std::string microphone;
  // The chosen microphone's id when it was not there and the default was
  // recorded instead.
  std::optional<std::string> missing;
};

// Starts the recorder on `chosen` ("" for the default). A chosen source that
// the list `known` lacks, or that cannot be opened, gives way to the default
// for this recording; it stays chosen. The caller holds the recorder lock.
RecordingStart start_recording(Recorder& recorder, const std::string& chosen,
                               const std::optional<std::vector<Microphone>>& known);

// The page's list: "Default" is the page's own first entry, so this holds
// the sources only, each {"id", "name", "default"}.
shell::Json microphones_json(const std::optional<std::vector<Microphone>>& known);

// Connects to the sound server (in the background) and emits
// "microphones-changed" with the list whenever it changes. Setup step, main
// thread; once.
void start_sound_server(const shell::AppHandle& app);
// The connection, or nullptr where none could be started. Any thread.
SoundServer* sound_server();

// Hotkey worker thread: what a key press and release add to the recording.
// Before the recorder starts: how many samples at its start the start sound
// may reach and so are kept silent (0 when no sound will play).
std::size_t start_sound_quiet_samples(const shell::AppHandle& app);
// Once the recorder runs: the start sound. Played after the device has
// opened, so capture never waits for it.
void play_start_sound(const shell::AppHandle& app);
// After a recording started: the log line and the page's note where the
// chosen microphone was missing.
void report_recording_start(const shell::AppHandle& app, const RecordingStart& start);
// After the recording stopped: the end sound, and the note when it held
// only silence.
void end_dictation_sounds(const shell::AppHandle& app, const std::vector<std::int16_t>& samples,
                          const std::string& microphone);
// Emits "input-level" with {"level": 0..1}; the recorder's level listener.
void emit_input_level(const shell::AppHandle& app, float level);

// The commands.
void get_microphones_command(shell::Invoke& call);
void get_microphone_command(shell::Invoke& call);
void set_microphone_command(shell::Invoke& call);
void get_sounds_command(shell::Invoke& call);
void set_sounds_command(shell::Invoke& call);

}  // namespace kalvora
