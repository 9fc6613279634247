// Test material that many test processes of one run share (test PKIs, keys,
// token templates), made once per run instead of once per test: the files a
// making step writes are kept in the build folder's test-cache/ under a hash of
// the step's inputs, and copied into the asking test's own folder afterwards.
// The CTest fixture that starts every run empties test-cache/, so material
// with "now" validity stays valid and a changed maker is never answered from an
// older run. Only CTest names the folder to a test (NIMBRA_FIXTURE_CACHE): a
// program run by hand makes its own material, never mixing another run's.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace nimbra::test {

// The run's cache folder: NIMBRA_FIXTURE_CACHE when set and a folder; empty
// (no cache) otherwise.
std::filesystem::path FixtureCacheDir();

// Runs make, which writes or changes files below dir, once per run for these
// inputs, and leaves in dir what make would have left. The first process to ask
// runs make under an exclusive lock and keeps the files it wrote or changed;
// every later one, including one that waited on the lock, gets those files
// copied into dir instead. The same inputs asked again in one process are a new
// step (the n-th ask of a process matches the n-th ask of another), so two
// objects made alike in one test stay distinct, as they are without the cache.
// Nothing is kept when make fails (returns false). made, when given, receives
// the key of this step: the inputs of a step that builds on this one's files
// must include it.
bool MadeOnce(const std::string& inputs, const std::filesystem::path& dir, const std::function<bool()>& make,
              std::string* made = nullptr);

// As MadeOnce, for a step whose inputs include the key of the step it builds
// on (which already tells apart objects made alike): the same inputs asked
// again in this process get the files the first ask made, as another process
// does. So a later test case repeating an earlier one's steps on a copy of its
// material makes nothing again.
bool MadeOnceAfter(const std::string& inputs, const std::filesystem::path& dir, const std::function<bool()>& make,
                   std::string* made = nullptr);

}  // namespace nimbra::test
