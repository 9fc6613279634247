/* The browser plug-in interface (NPAPI with scriptable objects), as a Windows
 * browser and its plug-ins share it: the plug-in's exports, the two function
 * tables, windows, variants, identifiers and objects. Our own declarations of
 * the public interface; the page window is the browser side (plat_html), and
 * plug-ins include this header without linking it. */
#pragma once
#include <plat/base.h>

#include <stdint.h>

/* Both tables carry the version as one 16-bit number, major in the high byte and minor in the low
   one: 0 and 22 give (0 << 8) + 22 = 22. */
#define NP_VERSION_MAJOR 0
#define NP_VERSION_MINOR 22

typedef int16_t NPError;
typedef int16_t NPReason;
/* One byte, unlike the four-byte Windows BOOL: storing a BOOL through a pointer meant for an
   NPBool overwrites the three bytes after it. */
typedef uint8_t NPBool;
typedef char* NPMIMEType;

/* Zero is success, so a result is tested against this value and not as a truth value; the object
   calls further down return bool with the opposite sense. */
#define NPERR_NO_ERROR 0
#define NPERR_GENERIC_ERROR 1
#define NPERR_INVALID_INSTANCE_ERROR 2
#define NPERR_INVALID_FUNCTABLE_ERROR 3
#define NPERR_MODULE_LOAD_FAILED_ERROR 4
#define NPERR_OUT_OF_MEMORY_ERROR 5
#define NPERR_INVALID_PLUGIN_ERROR 6
#define NPERR_INVALID_PLUGIN_DIR_ERROR 7
#define NPERR_INCOMPATIBLE_VERSION_ERROR 8
#define NPERR_INVALID_PARAM 9
#define NPERR_INVALID_URL 10
#define NPERR_FILE_NOT_FOUND 11
#define NPERR_NO_DATA 12
#define NPERR_STREAM_NOT_SEEKABLE 13

#define NP_EMBED 1
#define NP_FULL 2

/* One instance as both sides know it. The two pointers keep the sides apart: neither may interpret
   or replace the other's. The address of the struct identifies the instance in later calls, so it
   has to stay put from newp until destroy has returned. */
typedef struct _NPP {
  void* pdata; /* the plug-in's instance */
  void* ndata; /* the browser's */
} NPP_t;
typedef NPP_t* NPP;

/* The order is top, left, bottom, right, whereas a Win32 RECT starts with left, so the two can't
   be cast or copied as a block. The fields are unsigned 16-bit: a coordinate of -1 would turn into
   65535, so clip to 0 before storing. */
typedef struct _NPRect {
  uint16_t top, left, bottom, right;
} NPRect;

typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable } NPWindowType;

/* Position is signed and size unsigned, so a plug-in scrolled partly out of view can have a
   negative x or y. The clip rectangle can't express negative values. */
typedef struct _NPWindow {
  void* window; /* the HWND, as a pointer-sized value */
  int32_t x, y;
  uint32_t width, height;
  NPRect clipRect;
  NPWindowType type;
} NPWindow;

/* State that outlives an instance: destroy may hand one back through its save argument, and a
   later newp can receive it as saved. The buffer holds len bytes and has no terminator to rely on. */
typedef struct _NPSavedData {
  int32_t len;
  void* buf;
} NPSavedData;

typedef struct _NPStream {
  void* pdata;
  void* ndata;
  const char* url;
  uint32_t end;
  uint32_t lastmodified;
  void* notifyData;
  const char* headers;
} NPStream;

/* A singly linked list of ranges, ended by a null next. */
typedef struct _NPByteRange {
  int32_t offset;
  uint32_t length;
  struct _NPByteRange* next;
} NPByteRange;

typedef struct _NPPrint {
  uint16_t mode;
  void* print;
} NPPrint;

/* Variables the plug-in answers (NPP_GetValue). */
typedef enum {
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginWindowBool = 3,
  NPPVpluginTransparentBool = 4,
  /* The values are part of the binary interface, hence the jump from 4 to 15; renumbering would
     make a built plug-in answer a different question. The object returned for this one carries a
     reference that the asker must release. */
  NPPVpluginScriptableNPObject = 15
} NPPVariable;

/* Variables the browser answers (NPN_GetValue). */
typedef enum {
  NPNVxDisplay = 1,
  NPNVxtAppContext = 2,
  NPNVnetscapeWindow = 3,
  NPNVjavascriptEnabledBool = 4,
  NPNVasdEnabledBool = 5,
  NPNVisOfflineBool = 6,
  /* This and the next variable yield an object with a reference added for the plug-in, which must
     give it back with releaseobject. */
  NPNVWindowNPObject = 15,
  NPNVPluginElementNPObject = 16,
  NPNVSupportsWindowless = 17
} NPNVariable;

/* ---- Scriptable objects ---- */

typedef void* NPIdentifier;

/* The length counts bytes, not characters, and the text need not end in a zero: two Hangul
   syllables have length 6. Copy by length; strlen may run past the end. */
typedef struct _NPString {
  const char* UTF8Characters;
  uint32_t UTF8Length;
} NPString;

/* The values run from 0 for Void to 6 for Object, so a zero-filled variant reads as Void. */
typedef enum {
  NPVariantType_Void,
  NPVariantType_Null,
  NPVariantType_Bool,
  NPVariantType_Int32,
  NPVariantType_Double,
  NPVariantType_String,
  NPVariantType_Object
} NPVariantType;

/* Declared ahead because the types form a circle: a variant points to an object, an object to its
   class, and the class's functions take objects and variants. */
typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

/* The type says which union member is valid, so set both together. String and Object values hold
   something that has to be released; the other types are plain values and can be dropped. */
typedef struct _NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
} NPVariant;

/* Lets a class return a block larger than NPObject with its own fields behind the header. With a
   null entry the browser allocates just the bare header, so a class with extra fields needs this
   function. */
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
/* Tells an object that its instance is going away while references to it may remain. The memory
   stays valid until deallocate, but the object must stop using the instance. */
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
/* The arguments stay the caller's and are valid during the call; keeping one means copying the
   string or retaining the object. A result handed back belongs to the caller, who releases it.
   After false the result is not to be used. */
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                    NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
/* The callee allocates the identifier array with the browser's memalloc and the caller frees it
   with memfree, so both modules use one heap. */
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);

/* Tells the caller how far the class struct reaches: enumerate exists from version 2 and construct
   from 3. A class that claims 3 must therefore have both fields, null if it lacks the function. */
#define NP_CLASS_STRUCT_VERSION 3

struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

/* The header that a scriptable object begins with. A plug-in's own object puts it first, so that
   the same address serves as NPObject* and as the larger type. The count is changed through
   retainobject and releaseobject, which run deallocate when it reaches zero. */
struct NPObject {
  NPClass* _class;
  uint32_t referenceCount;
};

/* ---- The plug-in's functions (NPP_*) ---- */

typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                                  char* argv[], NPSavedData* saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
/* Can come repeatedly for one instance, for example after a move or resize, so a plug-in has to
   compare the handle with the one it holds before it subclasses or creates anything again. */
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
/* Says how many bytes the plug-in will take next; write then returns how many it consumed. If 100
   bytes are offered at offset 0 and 60 are taken, the next write starts at offset 60. */
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
/* The type behind ret_value depends on the variable: a char* for the name, an NPObject* for the
   scriptable object. A mismatch isn't caught by the compiler. */
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* ret_value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

/* Filled by the plug-in and read by position, so the order of the fields is fixed. With 14
   pointers after the two 16-bit fields it takes 60 bytes in a 32-bit process and 120 in a 64-bit
   one, padding included. */
typedef struct _NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  void* javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
} NPPluginFuncs;

/* ---- The browser's functions (NPN_*) ---- */

typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
/* Pairs with memalloc. Memory that crosses between browser and plug-in goes through this pair,
   since each module may have a C runtime heap of its own. */
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* ret_value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
/* The same name gives the same identifier, so names are compared as pointers, without looking at
   the text. */
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const char* name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const char** names, int32_t nameCount, NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
/* The text is a copy for the caller, to be freed with memfree. */
typedef char* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                                  uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
/* Releases what the variant holds, a string or an object reference, and not the NPVariant struct
   itself, which may sit on the stack. */
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const char* message);
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
/* The one call here meant for other threads: func runs later on the plug-in's main thread, so
   userData must live until then. */
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void*), void* userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
/* Entries the page window leaves empty (streams, URLs, Java, popups) keep
 * their place as plain pointers. */
typedef void* NPN_UnusedProcPtr;

/* Filled by the browser. A plug-in finds entries by offset, so unused ones can't be removed:
   dropping geturl would shift the 47 pointers behind it. With 48 pointers the table takes 196
   bytes in a 32-bit process; a plug-in checks size before reading late entries and tests them for
   null. */
typedef struct _NPNetscapeFuncs {
  uint16_t size;
  uint16_t version;
  NPN_UnusedProcPtr geturl;
  NPN_UnusedProcPtr posturl;
  NPN_UnusedProcPtr requestread;
  NPN_UnusedProcPtr newstream;
  NPN_UnusedProcPtr write;
  NPN_UnusedProcPtr destroystream;
  NPN_StatusProcPtr status;
  NPN_UserAgentProcPtr uagent;
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  NPN_MemFlushProcPtr memflush;
  NPN_UnusedProcPtr reloadplugins;
  NPN_UnusedProcPtr getJavaEnv;
  NPN_UnusedProcPtr getJavaPeer;
  NPN_UnusedProcPtr geturlnotify;
  NPN_UnusedProcPtr posturlnotify;
  NPN_GetValueProcPtr getvalue;
  NPN_SetValueProcPtr setvalue;
  NPN_InvalidateRectProcPtr invalidaterect;
  NPN_UnusedProcPtr invalidateregion;
  NPN_ForceRedrawProcPtr forceredraw;
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  NPN_GetStringIdentifiersProcPtr getstringidentifiers;
  NPN_GetIntIdentifierProcPtr getintidentifier;
  NPN_IdentifierIsStringProcPtr identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  NPN_IntFromIdentifierProcPtr intfromidentifier;
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  NPN_InvokeProcPtr invoke;
  NPN_InvokeDefaultProcPtr invokeDefault;
  NPN_EvaluateProcPtr evaluate;
  NPN_GetPropertyProcPtr getproperty;
  NPN_SetPropertyProcPtr setproperty;
  NPN_RemovePropertyProcPtr removeproperty;
  NPN_HasPropertyProcPtr hasproperty;
  NPN_HasMethodProcPtr hasmethod;
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  NPN_SetExceptionProcPtr setexception;
  NPN_UnusedProcPtr pushpopupsenabledstate;
  NPN_UnusedProcPtr poppopupsenabledstate;
  NPN_EnumerateProcPtr enumerate;
  NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
  NPN_ConstructProcPtr construct;
  NPN_UnusedProcPtr getvalueforurl;
  NPN_UnusedProcPtr setvalueforurl;
  NPN_UnusedProcPtr getauthenticationinfo;
} NPNetscapeFuncs;

/* The plug-in's exports, as a Windows browser calls them. */
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs* pFuncs);
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* bFuncs);
/* The last call into the plug-in module, made after its instances are destroyed; the browser's
   functions are not to be used once it returns. */
typedef NPError (*NP_ShutdownFunc)(void);

