// What inserted HTML loses before it reaches a page whose scripts run: script
// elements, event-handler attributes, javascript: addresses and inline frame
// documents. Parsed in a template, where nothing runs or loads.
#include "html_internal.h"

namespace plat::html {

const char kSanitizeScript[] = R"JS(
function nimbraSanitize(html) {
  const t = document.createElement('template');
  t.innerHTML = html;
  for (const s of Array.from(t.content.querySelectorAll('script, template'))) s.remove();
  for (const el of Array.from(t.content.querySelectorAll('*'))) {
    for (const a of Array.from(el.attributes)) {
      const name = a.name.toLowerCase();
      const value = a.value.replace(/[\u0000-\u0020\u007f]/g, '').toLowerCase();
      if (name.startsWith('on') || name === 'srcdoc' || value.startsWith('javascript:') ||
          value.startsWith('vbscript:'))
        el.removeAttribute(a.name);
    }
  }
  return t.content;
}
)JS";

}  // namespace plat::html
