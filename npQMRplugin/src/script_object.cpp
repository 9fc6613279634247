// The scriptable object: a base class over NPObject whose class table
// forwards each entry to a virtual operation, and the object that maps the
// page's calls onto the instance's members.
#include <plat/guard.h>
#include <plat/text.h>

#include <array>
#include <new>

#include "plugin.h"
#include "readers.h"

namespace npqmr {
namespace {

// Lets a page's script call a viewer instance through the browser's C function table.
// NewScriptableObject leaves the viewer in a thread-local slot and asks the browser for an object,
// which comes back through AllocateScriptable to collect it. Later calls enter by the static
// functions, which turn the NPObject back into the C++ object and call its virtual method. The
// derived object turns the identifier into a name, the name into an index, and the index into a
// viewer call. Operations it does not override are refused by the base.
class ScriptablePluginObjectBase : public NPObject {
 public:
  explicit ScriptablePluginObjectBase(NPP npp) : npp_(npp) {}
  virtual ~ScriptablePluginObjectBase() = default;
  virtual void Invalidate() {}
  virtual bool HasMethod(NPIdentifier) { return false; }
  virtual bool Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) { return false; }
  virtual bool InvokeDefault(const NPVariant*, uint32_t, NPVariant*) { return false; }
  virtual bool HasProperty(NPIdentifier) { return false; }
  virtual bool GetProperty(NPIdentifier, NPVariant*) { return false; }
  virtual bool SetProperty(NPIdentifier, const NPVariant*) { return false; }
  virtual bool RemoveProperty(NPIdentifier) { return false; }
  virtual bool Enumerate(NPIdentifier**, uint32_t*) { return false; }
  virtual bool Construct(const NPVariant*, uint32_t, NPVariant*) { return false; }

  // The virtual functions can put the NPObject part at a different address from the whole object;
  // static_cast corrects for that, a reinterpret_cast would not.
  static ScriptablePluginObjectBase* Of(NPObject* o) { return static_cast<ScriptablePluginObjectBase*>(o); }
  // Pairs with the new in the allocate functions; the virtual destructor lets one entry serve both
  // derived classes.
  static void Deallocate(NPObject* o) { delete Of(o); }
  static void InvalidateFn(NPObject* o) { Of(o)->Invalidate(); }
  static bool HasMethodFn(NPObject* o, NPIdentifier n) { return Of(o)->HasMethod(n); }
  static bool InvokeFn(NPObject* o, NPIdentifier n, const NPVariant* a, uint32_t c, NPVariant* r) {
    return plat::Guarded(false, [&] { return Of(o)->Invoke(n, a, c, r); });
  }
  static bool InvokeDefaultFn(NPObject* o, const NPVariant* a, uint32_t c, NPVariant* r) {
    return Of(o)->InvokeDefault(a, c, r);
  }
  static bool HasPropertyFn(NPObject* o, NPIdentifier n) { return Of(o)->HasProperty(n); }
  static bool GetPropertyFn(NPObject* o, NPIdentifier n, NPVariant* r) { return Of(o)->GetProperty(n, r); }
  static bool SetPropertyFn(NPObject* o, NPIdentifier n, const NPVariant* v) { return Of(o)->SetProperty(n, v); }
  static bool RemovePropertyFn(NPObject* o, NPIdentifier n) { return Of(o)->RemoveProperty(n); }
  static bool EnumerateFn(NPObject* o, NPIdentifier** v, uint32_t* c) { return Of(o)->Enumerate(v, c); }
  static bool ConstructFn(NPObject* o, const NPVariant* a, uint32_t c, NPVariant* r) { return Of(o)->Construct(a, c, r); }

 protected:
  NPP npp_;
};

// SelectMember returns a position in this list, so the order is also the numbering of Method.
constexpr std::array<const char*, 7> kMethods = {"GetInfoMsg",        "GetMailMsg",       "ShowQMMailInfo", "ShowQMMailAttach",
                                                 "QMMailPrint",       "SaveAttachFileDlg", "SaveAttachAddDlg"};
// GetProperty switches on these positions as plain 0 and 1; reordering the names swaps the
// answers.
constexpr std::array<const char*, 2> kProperties = {"QMState", "IsAttachFile"};
// Values follow kMethods: kShowInfo is 2, the position of "ShowQMMailInfo". Change both together,
// or a call reaches another member.
enum Method { kGetInfoMsg, kGetMailMsg, kShowInfo, kShowAttach, kPrint, kSaveFile, kSaveAdd };

// The browser's identifier as UTF-8 (nothing for an integer identifier).
std::string NameOf(NPIdentifier id) {
  if (!HaveBrowser() || !Browser().utf8fromidentifier) return {};
  char* name = Browser().utf8fromidentifier(id);
  if (!name) return {};
  std::string s(name);
  // The browser allocated the name, so its own memfree must release it, and only after the copy is
  // made.
  if (Browser().memfree) Browser().memfree(name);
  return s;
}

// The type tag tells the browser which union field to read, so tag and value are set together.
void SetInt(NPVariant* r, int v) {
  r->type = NPVariantType_Int32;
  r->value.intValue = v;
}

class ScriptablePluginObject final : public ScriptablePluginObjectBase {
 public:
  ScriptablePluginObject(NPP npp, CVelmoraPluginViewer* viewer) : ScriptablePluginObjectBase(npp), viewer_(viewer) {}

  bool HasMethod(NPIdentifier name) override { return SelectMember(NameOf(name), kMethods) >= 0; }
  // Properties are read-only to the page: SetProperty and RemoveProperty keep the base's refusal.
  bool HasProperty(NPIdentifier name) override { return SelectMember(NameOf(name), kProperties) >= 0; }
  // Calling the object itself as a function succeeds with an empty string.
  bool InvokeDefault(const NPVariant*, uint32_t, NPVariant* result) override {
    SetStringResult(result, "");
    return true;
  }
  bool GetProperty(NPIdentifier name, NPVariant* result) override {
    if (!result) return false;
    switch (SelectMember(NameOf(name), kProperties)) {
      case 0:
        SetStringResult(result, viewer_->QMState());
        return true;
      case 1:
        // The answer is the text "TRUE" or "FALSE", not a boolean; in script both strings count as
        // true, so a page has to compare the text.
        SetStringResult(result, viewer_->IsAttachFile());
        return true;
      default:
        return false;
    }
  }
  bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) override {
    if (!result) return false;
    // Set first so that members that give nothing back, such as printing, read as undefined in the
    // page.
    result->type = NPVariantType_Void;
    const int method = SelectMember(NameOf(name), kMethods);
    switch (method) {
      case kGetInfoMsg:
        SetStringResult(result, viewer_->GetInfoMsg(NumberArgument(args, count, 0)));
        return true;
      case kGetMailMsg:
        // Each call decodes the mail again and replaces the content list that IsAttachFile and
        // ShowQMMailAttach read, and the HTML that QMMailPrint prints. A page therefore calls this
        // one before those.
        SetStringResult(result, viewer_->GetMailMsg(NumberArgument(args, count, 0)));
        return true;
      case kShowInfo:
        viewer_->ShowQMMailInfo();
        return true;
      case kShowAttach:
        viewer_->ShowQMMailAttach();
        return true;
      case kPrint:
        viewer_->QMMailPrint();
        return true;
      case kSaveFile:
      case kSaveAdd:
        return InvokeSave(method == kSaveAdd, args, count, result);
      default:
        return false;
    }
  }

 private:
  // Fewer than five arguments refuse the call itself; five with a non-string among them make a
  // successful call whose result is -1.
  bool InvokeSave(bool add, const NPVariant* args, uint32_t count, NPVariant* result) {
    if (count < 5) return false;
    std::optional<std::string> texts[5];
    for (uint32_t i = 0; i < 5; ++i) texts[i] = StringArgument(args, count, i);
    // The password (the second text) lives only in a wiping buffer, in the
    // code page the engine reads.
    plat::SecureString password;
    // Converted before the other texts are checked, so the early return below also leaves with
    // both plain copies wiped.
    if (texts[1]) {
      std::string ansi = plat::Utf8ToAnsi(*texts[1]);
      password.assign(ansi.begin(), ansi.end());
      plat::Wipe(ansi.data(), ansi.size());
      plat::Wipe(texts[1]->data(), texts[1]->size());
    }
    for (const auto& t : texts)
      if (!t) {
        SetInt(result, -1);
        return true;
      }
    auto ansi = [](const std::string& u) { return plat::Utf8ToAnsi(u); };
    // The sixth argument marks the end of a zip batch when it is 1. For three attachments a page
    // passes 0, 0, 1; with only five arguments it reads as -1 and the batch stays open.
    const int rc = add ? viewer_->SaveAttachAddDlg(ansi(*texts[0]), password, ansi(*texts[2]), ansi(*texts[3]),
                                                   ansi(*texts[4]), NumberArgument(args, count, 5))
                       : viewer_->SaveAttachFileDlg(ansi(*texts[0]), password, ansi(*texts[2]), ansi(*texts[3]),
                                                    ansi(*texts[4]));
    SetInt(result, rc);
    return true;
  }

  // Borrowed: this object never deletes the viewer, which itself holds a reference to this object.
  CVelmoraPluginViewer* viewer_;
};

// Never created: the class exists for its table.
class ConstructablePluginObject final : public ScriptablePluginObjectBase {
 public:
  using ScriptablePluginObjectBase::ScriptablePluginObjectBase;
};

// The instance the next allocation binds to: the browser's createobject calls
// back into allocate with the class alone.
thread_local CVelmoraPluginViewer* t_binding = nullptr;

// The nothrow form reports lack of memory as null, so no exception crosses the browser's C call.
// The slot is filled only during NewScriptableObject, so objects of this class have to be made
// there.
NPObject* AllocateScriptable(NPP npp, NPClass*) { return new (std::nothrow) ScriptablePluginObject(npp, t_binding); }
NPObject* AllocateConstructable(NPP npp, NPClass*) { return new (std::nothrow) ConstructablePluginObject(npp); }

// The entries are positional and must keep the field order of NPClass; only the allocate function
// differs between the two tables.
#define NPQMR_CLASS(allocate)                                                                                   \
  NPClass {                                                                                                     \
    NP_CLASS_STRUCT_VERSION, allocate, ScriptablePluginObjectBase::Deallocate,                                  \
        ScriptablePluginObjectBase::InvalidateFn, ScriptablePluginObjectBase::HasMethodFn,                      \
        ScriptablePluginObjectBase::InvokeFn, ScriptablePluginObjectBase::InvokeDefaultFn,                      \
        ScriptablePluginObjectBase::HasPropertyFn, ScriptablePluginObjectBase::GetPropertyFn,                   \
        ScriptablePluginObjectBase::SetPropertyFn, ScriptablePluginObjectBase::RemovePropertyFn,                \
        ScriptablePluginObjectBase::EnumerateFn, ScriptablePluginObjectBase::ConstructFn                        \
  }

// Objects keep a pointer to their class table, hence static storage rather than a local.
NPClass g_scriptable = NPQMR_CLASS(AllocateScriptable);
NPClass g_constructable = NPQMR_CLASS(AllocateConstructable);

}  // namespace

NPClass* ScriptableClass() { return &g_scriptable; }
NPClass* ConstructableClass() { return &g_constructable; }

NPObject* NewScriptableObject(NPP npp, CVelmoraPluginViewer* viewer) {
  if (!HaveBrowser() || !Browser().createobject) return nullptr;
  // Set just before the call and cleared just after, because allocate runs inside createobject; a
  // later allocation cannot pick up a stale viewer.
  t_binding = viewer;
  // The new object carries one reference, which the viewer gives up in its destructor;
  // ScriptObject adds another for each caller.
  NPObject* obj = Browser().createobject(npp, &g_scriptable);
  t_binding = nullptr;
  return obj;
}

}  // namespace npqmr
