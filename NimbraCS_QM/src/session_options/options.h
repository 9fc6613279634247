// The session's option fields: the logic behind the small setters and
// getters a page calls after constructing its session.
#pragma once
#include <NimbraCS_QM.h>

#include <functional>
#include <string>
#include <string_view>

namespace qvcs {

// Receives the provider named by a PKCS11 medium token (empty: none).
using PKCS11ProviderSink = std::function<void(const std::string&)>;

// Media tokens separated by ",": bits accumulate over calls, the first token
// with a code sets nCertLoc, an unknown token disables every medium. 0.
int SetCertLocation(QVSession* s, std::string_view list, const PKCS11ProviderSink& provider);
// The enabled tokens (empty unless a list was accepted).
std::string CertLocationText(const QVSession* s);
// "<number>[:TOKEN...]".
void SetSecOption(QVSession* s, std::string_view option);
// nSecContext from nSecOption, and the tray icon it asks for.
void SetSecContext(QVSession* s);

// A getter's bounded copy of size characters: the rest of out zero-filled,
// no terminator when the text fills it.
void CopyBounded(char* out, int size, std::string_view text);

// The language id of an upper-cased name (the system default for others).
int LanguageId(std::string_view upperName);

}  // namespace qvcs
