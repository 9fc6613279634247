// Filling an HTML template's placeholders with a data text's fields.
#pragma once
#include <string>
#include <string_view>

namespace qvcs {

// 0 with the filled template in out (never longer than the template and the
// data together), or -1: more placeholders than fields, fields left over, an
// empty last field, an empty separator, or a piece or field over the work
// buffers.
int MakeHtmlData(std::string_view tmpl, std::string_view data, std::string_view separator, std::string& out);

}  // namespace qvcs
