// The library frame shared by every part: the module path and the trace sink.
#pragma once
#include <string>

namespace oskel {

// Full path of this library (Windows form), recorded when it was loaded.
const std::string& ModulePath();

// The language id that selects Korean texts and the Korean language library.
constexpr int kKoreanLanguage = 1042;

// Trace sink: every export reports start, end and failures here with level
// 2 (trace), 1 (info) or 0 (warning). It writes nothing; messages must never
// carry a password, PIN or key.
void Trace(int level, const char* file, int line, const char* format, ...);

}  // namespace oskel

#define OSKEL_TRACE(level, ...) ::oskel::Trace((level), __FILE__, __LINE__, __VA_ARGS__)
