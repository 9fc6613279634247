// A MIME message as a tree: header fields with their parameters, a body, and
// for a multipart entity its delimiter token and sub-entities. Copies are deep.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmj {

struct CMimeParameter {
  std::string name;
  std::string value;
};

struct CMimeHeaderField {
  std::string name;
  std::string value;
  std::vector<CMimeParameter> parameters;

  // The first parameter of that name (case ignored), or empty text.
  std::string GetParameter(std::string_view name) const;
  void AddParameter(const CMimeParameter& p) { parameters.push_back(p); }
};

// The bounds of one header section, from the machine's settings
// (HKLM\SOFTWARE\Brenmoor\QMRLib: MaxHeaderBytes, MaxHeaderFields,
// MaxHeaderParameters, MaxHeaderLines, each a REG_DWORD; absent or 0 is the
// default here). Lines counts the lines one quoted value is continued over.
struct HeaderLimits {
  size_t bytes = size_t(1) << 20;
  size_t fields = 1000;
  size_t parameters = 1000;
  size_t lines = 1000;
};
HeaderLimits ReadHeaderLimits();

// A REG_DWORD setting of the engine under HKLM\SOFTWARE\Brenmoor\QMRLib;
// absent, of another type or 0 gives fallback.
size_t EngineSetting(const char* name, size_t fallback);

class CMimeEntity {
 public:
  std::vector<CMimeHeaderField> fields;
  std::string body;
  std::string boundary;  // "--" and the boundary parameter; empty for a single part
  std::vector<CMimeEntity> parts;
  // A header section past the machine's bounds: the entity keeps none of it,
  // nor its body or parts. Set too on an entity one of whose parts was refused.
  bool header_refused = false;

  // Lookups compare names without regard to case; the first match wins.
  // The field where it lies (an empty one when there is none).
  const CMimeHeaderField& GetField(std::string_view name) const;
  std::string GetFieldValue(std::string_view name) const;
  std::string GetBoundary() const { return boundary; }

  void SetBody(std::string_view bytes) { body.assign(bytes); }
  void SetBoundary(std::string_view text) { boundary = "--" + std::string(text); }
  void AddField(const CMimeHeaderField& f) { fields.push_back(f); }
  void AddSubPart(const CMimeEntity& e) { parts.push_back(e); }

  // Parse entries; each fills an empty entity and never fails as a whole.
  // A NUL-terminated text: every segment parsed again, down to a bounded depth.
  void ParseTree(const char* text);
  // Segments become sub-entities holding the raw segment as body.
  void ParseOneLevel(const char* text);
  // The same for a text the caller gives up (read up to its first NUL): a
  // single part's body takes the text's own storage.
  void ParseOneLevelOwned(std::string text);
  // A counted buffer of any bytes; raw blocks announced inside a message that
  // names a SMIMETYPE are expanded to Base64 first.
  void ParseBuffer(const uint8_t* data, size_t len);
};

// The body ParseOneLevel gives a text whose header names no boundary, as a
// view of the text itself: the CRs that parse drops before each LF are still
// in it (a Base64 decoder skips them), and it is empty exactly when that
// body is.
std::string_view SinglePartBodyView(std::string_view text);

// Raw binary blocks announced by "_=FILE_LENGHT:<n>" and two line feeds become
// their Base64 text. A block announced past the end of the buffer takes the
// bytes up to the end.
std::string ExpandEmbeddedBinary(std::string_view buffer);

// Below this many levels of nested multiparts, a segment is kept as raw text.
constexpr int kMaxParseDepth = 32;

bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace qmj
