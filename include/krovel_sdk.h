/*
 * krovel_sdk.h - C interface of the krovel SDK client library.
 *
 * Every call exchanges NUL-terminated UTF-8 texts. Arguments are only read
 * during the call; the library keeps no pointer the host passes in.
 *
 * Returned texts: every non-NULL text returned by this library is newly
 * allocated, belongs to the caller, and must be released exactly once with
 * krovel_sdk_string_free, never with free(): the release overwrites the
 * text (it may hold plaintext or key material) before its memory goes back
 * to the allocator, so the host need not zero it itself.
 *
 * Failures: an operation that fails returns NULL and stores a message in the
 * calling thread's last error, which krovel_sdk_last_error_message returns; a
 * successful operation empties it. No failure ever unwinds into the caller.
 * An operation that runs out of memory fails the same way, its message being
 * the fixed text "IO error: Cannot allocate memory (os error 12)", which is
 * stored without allocating: so do allocations that fail inside libcurl or
 * OpenSSL where they are known to be memory failures. A few keep the words
 * of the layer that met them: a key command the system cannot start for want
 * of memory ("Connection error: failed to launch ... Cannot allocate memory
 * (os error 12)"; a call reports its first failure), and some failures
 * inside name resolution or an Ed25519 verification (docs/reference.md,
 * "Errors").
 *
 * Threads and handles: any number of threads may call the library at once.
 * The last error is kept per thread, so read it on the thread that made the
 * failed call, before that thread's next operation. A client handle may be
 * used by many threads at once (operations only read it), but it must not be
 * freed while any call on it is running or may still start.
 *
 * Stack: calls need up to 24 KiB of stack below the caller's own frames,
 * whatever the size of the data and on every path (failures, HTTPS
 * handshakes and libcurl's and OpenSSL's first-use set-up included; measured
 * at about 18 KiB with libcurl 7.88, OpenSSL 3.0 and glibc 2.36 on x86-64,
 * in optimised builds). A thread's stack must also hold what the host puts
 * there: its own frames, signal handlers that run without an alternate
 * stack, and glibc's thread descriptor and static TLS at the top of the
 * stack (about 5 KiB). Key commands and their helper run on stacks the
 * library maps itself.
 *
 * Thread cancellation: every call that can wait holds the calling thread's
 * cancellation off (pthread_setcancelstate) from its entry to its return.
 * With the deferred cancel type (the default), a pthread_cancel sent
 * meanwhile stays pending: the call runs to its end (an answer, a failure
 * or its time-out) and releases everything it held, and the cancel takes
 * effect at the thread's next cancellation point after the call has
 * returned. So a call without timeout_secs that waits for a service that
 * never answers holds a cancel off without bound; set timeout_secs where
 * threads may be cancelled (a key command is always limited, to 300
 * seconds by default). Ending a thread inside a call by other means, such as
 * pthread_exit or longjmp from a signal handler, is not supported: the
 * unwind through the library's frames aborts the process. No call may be
 * made while the asynchronous cancel type (PTHREAD_CANCEL_ASYNCHRONOUS) is
 * enabled: POSIX then allows only async-cancel-safe functions, and no export
 * is one (a cancel acted on inside a call would lose its returned text
 * unwiped). A cancel that arrives during such a call is acted on when the
 * call restores the thread's cancel state, inside the library, and aborts
 * the process ("terminate called without an active exception"); switch to
 * the deferred type around calls, and release the returned text (or keep it
 * where a cancellation clean-up handler releases it) before switching back:
 * a cancel pending then is acted on at the switch.
 *
 * Processes that fork: a host may fork (fork(), Python's os.fork, a prefork
 * server) on any thread and at any moment: while other threads are in calls,
 * make the process's first calls, start or end. The child's calls and its
 * exit run to their end, and parent and child may both go on using a client
 * they share. A pthread_atfork handler, registered when the library is
 * loaded, has fork() wait while a thread is inside one of the library's
 * short stretches that take a lock a child could not get back (a static
 * being made, libcurl's set-up, a call into OpenSSL, a libcurl step of a
 * request, a key command's descriptor being made or closed); never for the
 * service, a key command or a name lookup to answer. Forks are made one at
 * a time, each holding a turn from the library's prepare handler to its
 * parent handler. The host's own fork handlers may call the library in
 * every phase, whether registered before or after the library was loaded.
 * Those registered before run inside the turn, and their calls hold every
 * other thread's calls off while they run (forks made back to back with
 * them can keep other threads waiting most of the time); a thread such a
 * handler starts waits in its first call until the fork is done (in the
 * child, until the library's child handler has run), so the handler must
 * not wait for that call. Those registered after run outside the turn.
 * Each process uses only the service connections it opened itself, and a
 * key command running at the fork is not held up by the child. Not covered
 * (docs/reference.md, "Calling convention", which says what to do): locks
 * the host holds at the fork, OpenSSL's and libcurl's among them when the
 * host uses those libraries itself; a thread ending at the fork when
 * OpenSSL set itself up before the library was loaded; children made by
 * _Fork() or a raw clone; a fork from a signal handler that interrupted a
 * call, which waits for nothing the interrupted call must do, but whose
 * child may only exec or _exit().
 *
 * Programs the host starts (posix_spawn, system, popen, fork and exec)
 * inherit no connection to the service and no descriptor of a key command.
 * They may inherit libcurl's wake-up socket pairs (two unnamed AF_UNIX
 * sockets per libcurl handle a client holds), and while a host name is
 * being resolved one more pair, one socket of which such a program holds
 * until the lookup ends, also after a call stopped waiting for it at its
 * time-out. libcurl 7.88 opens them without close-on-exec, and they lead
 * nowhere outside the process; close what a program should not have when
 * starting it (docs/reference.md, "Calling convention").
 *
 * Unloading: a host may unload the library (dlclose) once every client is
 * freed and no call runs or may still start. libcurl, OpenSSL's libraries
 * and what they set up stay until the process ends, and so do a few bytes
 * of the library's own, among them the last-error text of each thread that
 * called and still runs (docs/reference.md, "Calling convention", which
 * gives the figures).
 */
#ifndef KROVEL_SDK_H
#define KROVEL_SDK_H

#if defined(__GNUC__) || defined(__clang__)
#define KROVEL_SDK_API __attribute__((visibility("default")))
#else
#define KROVEL_SDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque client: configured once when created, only read afterwards. */
typedef struct krovel_sdk_client krovel_sdk_client;

/* ---- Texts, errors and version ---------------------------------------- */

/* The library's version, "0.1.0", as a new text (caller frees it with
 * krovel_sdk_string_free); NULL only when memory is exhausted. Does not touch
 * the last error. */
KROVEL_SDK_API char* krovel_sdk_version(void);

/* A copy of the calling thread's last error message, or a new empty text if
 * the last operation on this thread succeeded or none was made; caller frees
 * it with krovel_sdk_string_free. Never NULL: when memory is so exhausted
 * that not even the copy can be made, the result is a fixed, shared text
 * "IO error: Cannot allocate memory (os error 12)" in read-only memory; do
 * not write into it, and release it as any other (krovel_sdk_string_free
 * leaves it alone). Reading does not clear the message. */
KROVEL_SDK_API char* krovel_sdk_last_error_message(void);

/* Releases a text returned by this library; NULL is ignored. Each text must be
 * released exactly once, and only through this function. The text's bytes,
 * over the whole length it was returned with (also if the host has written
 * a NUL into it since), are overwritten before its memory is freed. A text
 * released a second time, or a pointer this library did not return, is
 * refused before anything is overwritten or freed: one line naming this
 * function and the fault goes to standard error and the process aborts, as
 * the C library's free() does for a double free. Except: a text released
 * again after a newer text was returned in its memory wipes and frees that
 * newer text, as free() would; and a foreign pointer whose 16 bytes before
 * it are not mapped (one at the start of a mapping) crashes the process
 * (SIGSEGV). Does not touch the last error. */
KROVEL_SDK_API void krovel_sdk_string_free(char* text);

/* ---- Client handles ---------------------------------------------------- */

/* Creates a client from a JSON options text:
 *   {"base_url": "...", "bearer_token": ..., "tenant_id": ..., "user_id": ...,
 *    "timeout_secs": ..., "headers": {...},
 *    "managed_symmetric_key_providers": [
 *      {"kind": "in_memory", "name": "...", "keys": {"ref": "<base64 32 bytes>"}},
 *      {"kind": "command", "name": "...", "command": "...", "args": [...], "env": {...}}]}
 * Only base_url is required; a provider without "kind" is "in_memory". No
 * network work is done here: base_url is only checked for something left
 * after trimming its white space and trailing slashes; its scheme and shape
 * are checked by each call, which fails with "Connection error: ..." for a
 * faulty one (docs/reference.md, "Client options"). The handle belongs to the caller; release it
 * with krovel_sdk_client_free. Returns NULL and sets the calling thread's
 * last error on failure; empties it on success.
 *
 * Secrets: the options text is only read; the library's copies of the
 * token, header values and keys are wiped when no longer needed, and no
 * error message repeats a key, token or header value, nor any other string
 * of the options: an unknown transport mode or provider kind is reported
 * without its text ("unknown variant (value not shown)", "unsupported managed
 * symmetric key provider kind (value not shown)").
 *
 * Requests: header names and values are checked when a request is sent: a
 * malformed one, or a "Content-Length" or "Transfer-Encoding" header in any
 * letter case (the library frames each request itself), fails every call.
 * User info in a URL ("http://user:pw@host") is dropped, never sent as
 * credentials. At most four redirects are followed (301-303 as a GET without
 * a body; 307 and 308 by a GET only, a POST taking them as its answer), never
 * from https to http; a followed redirect drops the body, Cookie and
 * Authorization, and sends every other header on, also to another host: a
 * secret in "headers" reaches the redirect's target (docs/reference.md,
 * "Client options"). A POST is written once: when its connection closes
 * before any answer, the call fails ("Connection error: Empty reply from
 * server" when the service just closed it) and nothing more is sent, since
 * the service may have received it; a GET may be sent again on a new
 * connection. Idle kept-alive connections the service has closed are replaced
 * before use, but a service that closes one right after an answer without
 * saying so ("Connection: close") can race the next POST, which then fails
 * this way; running the operation again is the host's decision. TLS session
 * secrets are never written to a key log file, whatever SSLKEYLOGFILE says.
 *
 * timeout_secs bounds each service request (redirects included) and each run
 * of a key command; 0 is a zero-second limit, and a value beyond what the
 * clock can count is the longest limit it can. Without it service requests
 * have no overall limit, and a key command may run for at most 300 seconds.
 *
 * Key commands ("command" providers): each key resolution starts the command
 * directly (no shell) and waits for it to exit with both of its outputs at
 * their end. Its standard input carries one JSON request with no trailing
 * newline and is then closed; when it exits with a status other than 0 its
 * standard error is quoted in the last error, so it must never print a key
 * or another secret there (docs/reference.md gives the protocol and every
 * failure text). A command without "/" is looked up in the absolute
 * directories of the child's PATH only: empty and relative entries are
 * skipped, so the current directory is never searched; a command with "/"
 * is used as given.
 * The command runs in a process group of its own (never the terminal's
 * foreground group, so a command that reads the terminal is stopped); past
 * the limit above that group is killed with SIGKILL (the command and every
 * process it started that is still in the group; one that left it with
 * setsid or setpgid is not ended, and the call ends at the limit all the
 * same) and the resolution fails ("failed waiting for managed symmetric key
 * provider command ...: timed out after ..."). The command is
 * not a child of the host process: the host's child is a helper process of
 * the library's, which reports its own exit with no signal, starts the
 * command and collects its exit status. So the host's SIGCHLD disposition
 * does not matter (SIG_IGN and SA_NOCLDWAIT included), the host's SIGCHLD
 * handler is not called for key commands, and the host's waitpid(-1, ...)
 * does not see them (unless given __WALL). Needs Linux 5.4 or later. */
KROVEL_SDK_API krovel_sdk_client* krovel_sdk_client_new(const char* options_json);

/* Releases a client handle and everything it owns (in-memory keys are
 * wiped); NULL is ignored. Call it once per handle, when no call on the
 * handle is running or may still start. Does not touch the last error. */
KROVEL_SDK_API void krovel_sdk_client_free(krovel_sdk_client* client);

/* ---- Service calls ----------------------------------------------------- */
/* Each returns the service's answer, read into its response record and
 * written back as compact JSON (unknown keys dropped, defaults filled in), as
 * a new text that the caller frees with krovel_sdk_string_free; or NULL with
 * the calling thread's last error set (a NULL handle or argument, an
 * argument that is not UTF-8 or not the route's request record, an
 * unreachable service, an HTTP error status, an unreadable answer). Success
 * empties the last error. The handle and the request text are only read; the
 * request is read into its record and written again, so only the record's
 * keys reach the service. Each call blocks until its HTTP exchange ends. */

/* The service's capabilities (GET /v1/sdk/capabilities). */
KROVEL_SDK_API char* krovel_sdk_capabilities(const krovel_sdk_client* client);

/* The caller's identity as the service sees it (GET /v1/sdk/whoami). */
KROVEL_SDK_API char* krovel_sdk_whoami(const krovel_sdk_client* client);

/* The service's bootstrap configuration (GET /v1/sdk/bootstrap). */
KROVEL_SDK_API char* krovel_sdk_bootstrap(const krovel_sdk_client* client);

/* A policy resolution for the JSON request text (POST /v1/sdk/policy-resolve). */
KROVEL_SDK_API char* krovel_sdk_policy_resolve(const krovel_sdk_client* client, const char* request_json);

/* A key-access plan for the JSON request text (POST /v1/sdk/key-access-plan). */
KROVEL_SDK_API char* krovel_sdk_key_access_plan(const krovel_sdk_client* client, const char* request_json);

/* A protection plan for the JSON request text (POST /v1/sdk/protection-plan). */
KROVEL_SDK_API char* krovel_sdk_protection_plan(const krovel_sdk_client* client, const char* request_json);

/* Registers a protected artifact described by the JSON request text
 * (POST /v1/sdk/artifact-register). */
KROVEL_SDK_API char* krovel_sdk_artifact_register(const krovel_sdk_client* client, const char* request_json);

/* Reports evidence described by the JSON request text (POST /v1/sdk/evidence). */
KROVEL_SDK_API char* krovel_sdk_evidence(const krovel_sdk_client* client, const char* request_json);

/* ---- Local protection ---------------------------------------------------- */
/* Local operations work on the caller's bytes inside this process: content
 * and keys are never sent to the service, only digests, sizes and policy
 * inputs are. Before it does anything the library asks the service for the
 * answers that govern the operation and refuses to go on when an answer
 * denies it, does not keep enforcement in this library, or would let
 * plaintext or raw keys reach the platform; the last error then reads
 * "Invalid input: " and the refusal. Byte strings travel as standard base64
 * with "=" padding. Each returns a new JSON text that the caller frees with
 * krovel_sdk_string_free, or NULL with the calling thread's last error set
 * (a NULL handle or argument, an argument that is not UTF-8 or not the
 * export's record, a base64 field that does not decode, a service failure or
 * refusal). Success empties the last error. The handle and the argument are
 * only read. Each call blocks until its service requests have been
 * answered, one after another. */

/* Prepares a protection of some content without sealing it: digests the
 * content, asks the service for its bootstrap, a policy resolution and a
 * protection plan (operation "protect"), and binds the content's identity to
 * the request's policy inputs. Argument:
 *   {"content_b64": "<base64>", "request": {"workload": {...},
 *    "resource": {...}, "preferred_artifact_profile": ..., "purpose": ...,
 *    "labels": [...], "attributes": {...}}}
 * (or the array [content_b64, request]). Result: {"caller", "content_binding",
 * "artifact_binding", "bootstrap", "policy_resolution", "protection_plan"}.
 * Registers nothing and reports no evidence. The argument carries the
 * content, so it is read with its string values withheld from error messages:
 * a string in the wrong place is shown as "string (value not shown)", and an
 * unknown enumeration string, such as a preferred profile, as "unknown
 * variant (value not shown)". */
KROVEL_SDK_API char* krovel_sdk_prepare_local_protection(const krovel_sdk_client* client, const char* request_json);

/* The same preparation as krovel_sdk_prepare_local_protection, with the same
 * argument and the same service requests, returning only the artifact
 * binding: {"version", "tenant_id", "raw_cid", "content_digest",
 * "content_size_bytes", "workload", "resource", "purpose", "labels",
 * "attributes", "binding_targets", "binding_hash"}. */
KROVEL_SDK_API char* krovel_sdk_generate_cid_binding(const krovel_sdk_client* client, const char* request_json);

/* Keys of the protect and access calls. Each argument names one 32-byte
 * AES-256 key, either as "key_source" (which wins when both are given: the
 * plain "key_b64" is then not decoded, but must still be a JSON string or
 * null):
 *   {"kind": "inline", "key_b64": "<base64 of 32 bytes>"}
 *   {"kind": "managed_reference", "key_reference": "...", "provider_name": ...}
 * (or the arrays ["inline", key_b64] and ["managed_reference", key_reference,
 * provider_name]), or as a plain "key_b64" text. A managed reference is
 * resolved by the client's key providers; provider_name may be null when the
 * client has exactly one (providers are told apart by name, a later one
 * replacing an earlier one of its name), and with two or more a key source
 * without it always fails. Which form is accepted is decided by the service's
 * key-access plan: an inline key when keys stay local (mode "local_provided",
 * or no guidance), a managed reference otherwise. The key is used only inside
 * the call: the library's copies are wiped before it returns, on every path.
 * These arguments are read with their string values withheld from error
 * messages (a string in the wrong place is shown as "string (value not
 * shown)", an unknown enumeration string, such as a key source's "kind" or a
 * preferred profile, as "unknown variant (value not shown)"), so a key given
 * in the wrong place never reaches the last error. The key is checked
 * (present, base64, 32 bytes) before the other base64 field, and both before
 * any service request. */

/* Protects bytes as a TDF artifact: the plaintext sealed with AES-256-GCM,
 * with the request's policy inputs as a sealed manifest and a clear copy of
 * it ("policy_context"), bound to the content's digest. Argument:
 *   {"key_b64": ..., "key_source": ..., "plaintext_b64": "<base64>",
 *    "request": {...as for krovel_sdk_prepare_local_protection...}}
 * (or the array of the four in this order, the first two possibly null); the
 * request's preferred profile is always "tdf". Prepares as
 * krovel_sdk_prepare_local_protection does, asks for a key-access plan
 * ("wrap"), resolves the key, seals, registers the artifact (operation
 * "protect", the managed key's reference or "local-tdf-key" for an inline
 * key) and reports evidence ("protect"), in this order. Result:
 *   {"prepared", "key_access_plan",
 *    "artifact": {"tdf": <the artifact>, "artifact_bytes_b64": "<base64>",
 *                 "artifact_digest": "sha256:..."},
 *    "artifact_registration", "evidence"}
 * Keep "artifact_bytes_b64": it is the protected artifact, to be passed back
 * unchanged to krovel_sdk_access_bytes_with_tdf, with the same key. The
 * artifact does not record a managed key's reference: keep it beside the
 * artifact. The artifact's "meta_version" is covered neither by the
 * associated data of its ciphers nor by its binding: whoever holds an
 * artifact can change it unnoticed, so it is no evidence of anything. A
 * failure after the registration leaves the artifact registered with the
 * service, and no artifact is returned. */
KROVEL_SDK_API char* krovel_sdk_protect_bytes_with_tdf(const krovel_sdk_client* client, const char* request_json);

/* Protects bytes as an envelope artifact: one AES-256-GCM ciphertext with
 * the request's policy inputs in clear beside it. The argument is that of
 * krovel_sdk_protect_bytes_with_tdf (the preferred profile is always
 * "envelope"), and so are the steps; an inline key is registered as
 * "local-symmetric-key". Result: as for the TDF call, with the artifact
 * under "envelope" instead of "tdf". */
KROVEL_SDK_API char* krovel_sdk_protect_bytes_with_envelope(const krovel_sdk_client* client,
                                                            const char* request_json);

/* Opens a TDF artifact and returns its plaintext. Argument:
 *   {"key_b64": ..., "key_source": ...,
 *    "artifact_bytes_b64": "<the protect result's artifact_bytes_b64>"}
 * (or the array of the three). The artifact is read and checked (version 1,
 * profile "tdf"); its clear policy_context, when it has one, must be the one
 * it is bound to. The library asks for a policy resolution ("access") and a
 * key-access plan ("unwrap") with the manifest's policy inputs, resolves the
 * key, decrypts, checks the plaintext against the digest and size the
 * artifact names, and reports evidence ("access") last. An artifact without
 * policy_context can only be opened with an inline key, which decrypts its
 * manifest before the service is asked anything. Result:
 *   {"artifact", "manifest", "artifact_digest" (of the bytes as given),
 *    "policy_resolution", "key_access_plan", "plaintext_b64", "evidence"}
 * "meta_version" is not checked and not tamper-evident (see
 * krovel_sdk_protect_bytes_with_tdf). A tampered or foreign artifact, a
 * wrong key or a refused step is a failure (NULL, last error set); no
 * evidence is reported for it and no plaintext is returned. */
KROVEL_SDK_API char* krovel_sdk_access_bytes_with_tdf(const krovel_sdk_client* client, const char* request_json);

/* Opens an envelope artifact and returns its plaintext; the argument, the
 * steps and the failures are those of krovel_sdk_access_bytes_with_tdf, the
 * policy inputs being the artifact's own clear fields (any key form is
 * accepted as the plan allows). Result: {"artifact", "artifact_digest",
 * "policy_resolution", "key_access_plan", "plaintext_b64", "evidence"}. */
KROVEL_SDK_API char* krovel_sdk_access_bytes_with_envelope(const krovel_sdk_client* client,
                                                           const char* request_json);

/* Rewrap and attribute calls change an artifact that protect returned: each
 * opens it once and seals it once into a new artifact, which the service
 * registers and sees reported as a "rewrap" (operation "rewrap" in every
 * request, event "rewrap" in the evidence, even for the attribute calls).
 * Their keys are named as for the protect and access calls, and their
 * arguments are read with string values withheld from error messages
 * likewise. Every key is checked (present, base64, 32 bytes) before the
 * artifact's base64, and both before any service request; a rewrap's current
 * key is checked, and reported under "current_key_b64", before its new key
 * ("new_key_b64"): a missing one reads "provide either key_source or
 * current_key_b64" (or "new_key_b64"), "key_source" standing for
 * "current_key_source" (or "new_key_source"). Both keys are resolved under
 * the rewrap's one key-access plan, so a rewrap from an inline key to a
 * managed one, or back, is always refused (docs/reference.md, "Keys"). The
 * library asks the service for its bootstrap, a policy resolution, a
 * protection plan and a key-access plan ("rewrap"), resolves the current and
 * the new key, then decrypts the payload with the current key, checks it
 * against the digest and size the artifact names, seals it with the new key
 * (fresh nonces, the binding targets of the new policy answer; tenant,
 * content digest and content id unchanged), registers the new artifact (the
 * new key's reference, or the default key id for an inline key) and reports
 * evidence last. The old artifact is not changed: keep the new
 * "artifact_bytes_b64"; the old one still opens with the old key. Plaintext
 * never leaves the library, and its copies and the keys are wiped before the
 * call returns, on every path. A failure after the registration leaves the
 * new artifact registered with the service, and no artifact is returned. */

/* Reseals a TDF artifact from a current key to a new key. Argument:
 *   {"current_key_b64": ..., "current_key_source": ...,
 *    "new_key_b64": ..., "new_key_source": ...,
 *    "artifact_bytes_b64": "<the artifact's bytes>"}
 * (or the array of the five in this order, the four keys possibly null).
 * The manifest is opened first: an artifact with a policy_context is checked
 * against it, and with a managed current key the service is first asked a
 * policy resolution and a key-access plan for opening it (so the current key
 * is fetched from its provider twice in all); an artifact without one needs
 * an inline current key, and a managed one is refused before anything is
 * sent. The manifest and "meta_version" stay as they were; the new artifact
 * always carries a policy_context. Result:
 *   {"content_binding", "manifest", "policy_resolution", "protection_plan",
 *    "key_access_plan", "original_artifact_digest" (of the bytes as given),
 *    "artifact": {"tdf": <the new artifact>, "artifact_bytes_b64",
 *                 "artifact_digest"},
 *    "artifact_registration", "evidence"} */
KROVEL_SDK_API char* krovel_sdk_rewrap_bytes_with_tdf(const krovel_sdk_client* client, const char* request_json);

/* Reseals an envelope artifact from a current key to a new key; its policy
 * metadata stays as it was. The argument and the steps are those of
 * krovel_sdk_rewrap_bytes_with_tdf, without the manifest: any key form is
 * accepted as the key-access plan allows, and an inline key is registered as
 * "local-symmetric-key". Result: as for the TDF call without "manifest",
 * the new artifact under "envelope" instead of "tdf". */
KROVEL_SDK_API char* krovel_sdk_rewrap_bytes_with_envelope(const krovel_sdk_client* client,
                                                           const char* request_json);

/* Replaces the attributes of a TDF artifact's policy manifest and reseals it
 * under the same key, with "meta_version" raised by one (the largest value
 * stays as it is). Argument:
 *   {"key_b64": ..., "key_source": ..., "artifact_bytes_b64": "...",
 *    "attributes": {"name": "value", ...}}
 * (or the array of the four; "attributes" may be left out, which empties
 * the map, but not null). The manifest is opened as for
 * krovel_sdk_rewrap_bytes_with_tdf (a managed key on an artifact with a
 * policy_context is fetched from its provider three times in all; without
 * one it is refused), and every request after that shows the new
 * attributes. Result: as for krovel_sdk_rewrap_bytes_with_tdf, its
 * "manifest" and the new artifact's policy_context showing the new map. */
KROVEL_SDK_API char* krovel_sdk_set_tdf_attributes(const krovel_sdk_client* client, const char* request_json);

/* Edits the attributes of a TDF artifact's policy manifest and reseals it,
 * as krovel_sdk_set_tdf_attributes does. Argument:
 *   {"key_b64": ..., "key_source": ..., "artifact_bytes_b64": "...",
 *    "edit": {"set": {"name": "value", ...}, "remove": ["name", ...]}}
 * (or the array of the four; "edit" may be left out, an edit that changes
 * nothing but still reseals, but not null). The removals are applied first,
 * then the values set. Result: as for krovel_sdk_set_tdf_attributes. */
KROVEL_SDK_API char* krovel_sdk_edit_tdf_attributes(const krovel_sdk_client* client, const char* request_json);

/* Signs content with an Ed25519 key, as a detached signature: an artifact
 * that carries no content, only its digest and size bound to the request's
 * policy inputs, the signer's public key and the signature. Argument:
 *   {"signing_key_b64": "<base64 of the 32-byte Ed25519 seed>",
 *    "content_b64": "<base64>", "request": {...as for
 *    krovel_sdk_prepare_local_protection...}}
 * (or the array [signing_key_b64, content_b64, request]); the request's
 * preferred profile is always "detached_signature". Prepares as
 * krovel_sdk_prepare_local_protection does, asks for a key-access plan
 * ("wrap"), signs, registers the artifact and reports evidence ("protect").
 * Result: {"prepared", "key_access_plan", "artifact": {"detached_signature",
 * "artifact_bytes_b64", "artifact_digest"}, "artifact_registration",
 * "evidence"}; keep "artifact_bytes_b64" beside the content to verify it.
 * The seed is used only inside this call: the library's copies are wiped
 * before it returns, on every path, and no error message quotes a string
 * value of the argument, not even an unknown enumeration string such as a
 * preferred profile ("unknown variant (value not shown)"). A failure after
 * the registration leaves the artifact registered with the service. */
KROVEL_SDK_API char* krovel_sdk_sign_bytes_with_detached_signature(const krovel_sdk_client* client,
                                                                   const char* request_json);

/* Verifies a detached signature over content. Argument:
 *   {"verifying_key_b64": "<base64 of the signer's 32-byte public key>",
 *    "content_b64": "<base64>", "artifact_bytes_b64": "<the sign result's
 *    artifact_bytes_b64>"}
 * (or the array of the three in this order). The artifact is checked against
 * the content before the service is asked anything; then the library asks for
 * a policy resolution ("access") and a key-access plan ("unwrap"), checks the
 * key against the artifact's signer and the signature, and reports evidence
 * ("access"). Result: {"artifact", "artifact_digest", "policy_resolution",
 * "key_access_plan", "content_binding", "evidence"}. A signature that does
 * not verify is a failure (NULL, last error set), and no evidence is reported
 * for it. Verifying keys of small order are not refused, and such a key
 * verifies forged signatures (the identity's encoding, for one, verifies the
 * signature of that encoding and 32 zero bytes for any content): take the
 * verifying key from a trusted source, never from the artifact. The signer
 * finds it in its own sign result ("signer_public_key_b64" of the artifact's
 * "detached_signature"), or derives it from the seed, and keeps it where its
 * verifiers trust it. Only a non-NULL result means verified. The argument
 * carries the content, so it is read with its string values withheld from
 * error messages, as the sign argument is. */
KROVEL_SDK_API char* krovel_sdk_verify_bytes_with_detached_signature(const krovel_sdk_client* client,
                                                                     const char* request_json);

#ifdef __cplusplus
}
#endif

#endif /* KROVEL_SDK_H */
