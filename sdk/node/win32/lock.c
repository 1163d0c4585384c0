/* The update lock for the Node.js library on Windows: the named mutex the updater waits for,
 * which Node.js has no way to take by itself. A Node-API addon of two functions:
 *   take(name, waitMs)  waits at most waitMs for the mutex `name`: its handle (a number) once this
 *                       thread owns it, 0 when another held it past the wait; throws when the
 *                       mutex cannot be made or waited for
 *   release(handle)     gives it up and closes it
 * Both are called from the thread that runs the launcher's JavaScript, which owns the mutex in
 * between. The addon imports nothing from node.exe: a launcher is node.exe under another name, or
 * a single executable, so the Node-API functions are looked up in the executable that loaded it.
 * Node-API is a stable C ABI; the few declarations it takes are written here. */
#include <windows.h>

typedef struct napi_env__* napi_env;
typedef struct napi_value__* napi_value;
typedef struct napi_callback_info__* napi_callback_info;
typedef int napi_status; /* napi_ok is 0 */
typedef napi_value(__cdecl* napi_callback)(napi_env, napi_callback_info);

#define NODE_API_FUNCTIONS(X)                                                                    \
  X(napi_get_cb_info, (napi_env, napi_callback_info, size_t*, napi_value*, napi_value*, void**)) \
  X(napi_get_value_string_utf16, (napi_env, napi_value, WCHAR*, size_t, size_t*))                \
  X(napi_get_value_uint32, (napi_env, napi_value, UINT32*))                                      \
  X(napi_create_uint32, (napi_env, UINT32, napi_value*))                                         \
  X(napi_get_undefined, (napi_env, napi_value*))                                                 \
  X(napi_throw_error, (napi_env, const char*, const char*))                                      \
  X(napi_create_function, (napi_env, const char*, size_t, napi_callback, void*, napi_value*))    \
  X(napi_set_named_property, (napi_env, napi_value, const char*, napi_value))

#define DECLARE(name, args) static napi_status(__cdecl* p_##name) args;
NODE_API_FUNCTIONS(DECLARE)

/* Longer than any name the library makes ("Global\Korvanix Launcher 2.0 update " and 24 hex
 * digits and a dash). */
#define NAME_CHARS 128

/* Throws "WHAT failed (ERROR)", ERROR being GetLastError's. */
static napi_value Fail(napi_env env, const char* what) {
  DWORD error = GetLastError();
  char message[64], digits[12];
  int n = 0, at = 0;
  while (what[n] != 0 && at < 40) message[at++] = what[n++];
  for (const char* c = " failed ("; *c != 0; ++c) message[at++] = *c;
  n = 0;
  do digits[n++] = (char)('0' + error % 10);
  while ((error /= 10) != 0);
  while (n > 0) message[at++] = digits[--n];
  message[at++] = ')';
  message[at] = 0;
  p_napi_throw_error(env, "EKORVANIXLOCK", message);
  return NULL;
}

static napi_value Number(napi_env env, UINT32 value) {
  napi_value result = NULL;
  p_napi_create_uint32(env, value, &result);
  return result;
}

static napi_value __cdecl Take(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  WCHAR name[NAME_CHARS];
  size_t length = 0;
  UINT32 wait_ms = 0;
  if (p_napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != 0 || argc != 2 ||
      p_napi_get_value_string_utf16(env, argv[0], name, NAME_CHARS, &length) != 0 ||
      length + 1 >= NAME_CHARS || p_napi_get_value_uint32(env, argv[1], &wait_ms) != 0) {
    p_napi_throw_error(env, "EKORVANIXLOCK", "take(name, waitMs): a name and a wait");
    return NULL;
  }
  HANDLE mutex = CreateMutexW(NULL, FALSE, name);
  if (mutex == NULL) return Fail(env, "CreateMutexW");
  switch (WaitForSingleObject(mutex, wait_ms)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: /* its owner ended holding it: it is ours now */
      /* Kernel handles fit in 32 bits, on 64-bit Windows too. */
      return Number(env, (UINT32)(UINT_PTR)mutex);
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      return Number(env, 0);
    default: {
      napi_value thrown = Fail(env, "WaitForSingleObject");
      CloseHandle(mutex);
      return thrown;
    }
  }
}

static napi_value __cdecl Release(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  UINT32 handle = 0;
  napi_value undefined = NULL;
  if (p_napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != 0 || argc != 1 ||
      p_napi_get_value_uint32(env, argv[0], &handle) != 0 || handle == 0) {
    p_napi_throw_error(env, "EKORVANIXLOCK", "release(handle): a handle take gave");
    return NULL;
  }
  HANDLE mutex = (HANDLE)(UINT_PTR)handle;
  const BOOL released = ReleaseMutex(mutex);
  CloseHandle(mutex);
  if (!released) return Fail(env, "ReleaseMutex");
  p_napi_get_undefined(env, &undefined);
  return undefined;
}

static int Export(napi_env env, napi_value exports, const char* name, napi_callback call) {
  napi_value function = NULL;
  return p_napi_create_function(env, name, (size_t)-1, call, NULL, &function) == 0 &&
         p_napi_set_named_property(env, exports, name, function) == 0;
}

/* Node calls this once it has loaded the addon. Without the Node-API functions (a host that does
 * not export them), the exports stay empty, which the library reports. */
__declspec(dllexport) napi_value __cdecl napi_register_module_v1(napi_env env, napi_value exports) {
  const HMODULE host = GetModuleHandleW(NULL);
#define RESOLVE(name, args)                                                                   \
  if ((p_##name = (napi_status(__cdecl*) args)(void (*)(void))GetProcAddress(host, #name)) == \
      NULL)                                                                                   \
    return exports;
  NODE_API_FUNCTIONS(RESOLVE)
  Export(env, exports, "take", Take);
  Export(env, exports, "release", Release);
  return exports;
}
