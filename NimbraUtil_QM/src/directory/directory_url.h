// The directory URL of a filtered fetch, built from caller texts so that no
// text can change the search beyond its own value.
#pragma once
#include <string>
#include <string_view>

namespace util::trust {

// "ldap://server/dn?attributes?sub?(&(objectclass=*)(term)...)": the server a
// host[:port] (with or without "ldap://", case ignored); terms "attr=value"
// separated by ","; attribute null: "userCertificate,userCertificate;binary".
// Term values are escaped as RFC 4515 says, then DN, attributes and filter
// are percent-escaped for the URL (RFC 4516); code-page 949 text becomes
// UTF-8. false when the server is not host[:port], a term has no "=" or an
// attribute other than letters, digits, "-" and ";", or a text is not code
// page 949.
bool BuildDirectoryUrl(std::string_view server, std::string_view dn, std::string_view filter, const char* attribute,
                       std::string& url);

}  // namespace util::trust
