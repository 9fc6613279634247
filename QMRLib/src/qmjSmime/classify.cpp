/*
 * Sorts a parsed mail entity into the engine's message kinds, once by its Content-type field and
 * once by its SMIMETYPE field, with the plain or none code for whatever matches no known text.
 */
#include "qmjSmime/classify.h"

#include <QMRLib.h>

namespace qmj {

int ClassifyContentType(const CMimeEntity& entity) {
  const CMimeHeaderField& field = entity.GetField("Content-type");
  const std::string& type = field.value;
  if (EqualsNoCase(type, "multipart/signed")) return SIGNED_DETACHED;
  if (EqualsNoCase(type, "application/x-pkcs7-mime") || EqualsNoCase(type, "application/pkcs7-mime")) {
    std::string kind = field.GetParameter("smime-type");
    if (EqualsNoCase(kind, "signed-data")) return SIGNED;
    if (EqualsNoCase(kind, "enveloped-data")) return ENVELOPED;
    return SMIME_PLAIN;
  }
  if (EqualsNoCase(type, "application/x-pwd")) return MIMEDATA_PWD;
  if (type.find("application/x-cert") != std::string::npos) return MIMEDATA_CERT;  // case-sensitive on purpose
  return SMIME_PLAIN;
}

int ClassifySmimeType(const CMimeEntity& entity) {
  static const char* const kTypes[] = {"SIGNED_DATA",          "ENVELOPED_DATA",           "SIGNED_ENVELOPED_DATA",
                                       "PWD_ENVELOPED_DATA",   "SIGNED_PWD_ENVELOPED_DATA", "IDPWD_ENVELOPED_DATA",
                                       "SIGNED_IDPWD_ENVELOPED_DATA"};
  std::string value = entity.GetFieldValue("SMIMETYPE");
  // The position in the table is the result, so the order of the texts must follow the
  // SmimeTypeCode values: "ENVELOPED_DATA" at index 1 returns 2.
  for (int i = 0; i < 7; ++i)
    if (EqualsNoCase(value, kTypes[i])) return i + 1;
  return SMIMETYPE_NONE;
}

}  // namespace qmj
