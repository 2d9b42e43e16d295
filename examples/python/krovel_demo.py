#!/usr/bin/env python3
"""A Python host for the krovel SDK, through ctypes and the standard library.

    krovel_demo.py [--library PATH] [FILE] BASE_URL

Against the service at BASE_URL (scripts/demo starts the local stand-in
service), it protects the bytes of FILE (by default a short text) as a TDF
and as an envelope artifact, once with an inline key and once with a managed
key held by the client's in-memory key provider, opens each artifact again
and checks that the plaintext came back, then shows that a tampered artifact
is refused, with the library's reason. It rewraps a TDF artifact under a new
key, edits its attributes and opens it with the new key; and it signs the
bytes with a detached signature, verifies it, and shows the verification
refused once the content changed by a byte.

The library is libkrovel_sdk.so.0 as the system finds it, or PATH (also
taken from the KROVEL_SDK_LIBRARY environment variable). Every call takes
and returns JSON text: the texts the library returns are copied into Python
strings and released with krovel_sdk_string_free at once; a failed call
returns NULL and leaves its reason in the calling thread's last error.
"""
import argparse
import base64
import ctypes
import json
import os
import sys


class KrovelError(Exception):
    """A call that returned NULL, with the library's last-error text."""


# The exports' C types, declared as the reference's "Calling from Python"
# module declares them: ctypes reads an undeclared result as a C int, which
# would cut the handle to 32 bits and lose every returned text's pointer.
class Client(ctypes.Structure):
    """The opaque krovel_sdk_client; a host only holds pointers to it."""


HANDLE = ctypes.POINTER(Client)  # a client handle: ctypes refuses anything else there
TEXT = ctypes.c_void_p  # a text the library returns: kept as the pointer, to be released
ARG = ctypes.c_char_p  # an argument text: UTF-8 bytes

# Each export's result type and argument types.
EXPORTS = {
    "krovel_sdk_version": (TEXT, []),
    "krovel_sdk_last_error_message": (TEXT, []),
    "krovel_sdk_string_free": (None, [TEXT]),
    "krovel_sdk_client_new": (HANDLE, [ARG]),
    "krovel_sdk_client_free": (None, [HANDLE]),
    "krovel_sdk_capabilities": (TEXT, [HANDLE]),
    "krovel_sdk_whoami": (TEXT, [HANDLE]),
    "krovel_sdk_bootstrap": (TEXT, [HANDLE]),
    "krovel_sdk_policy_resolve": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_key_access_plan": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_protection_plan": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_artifact_register": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_evidence": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_prepare_local_protection": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_generate_cid_binding": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_protect_bytes_with_tdf": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_protect_bytes_with_envelope": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_access_bytes_with_tdf": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_access_bytes_with_envelope": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_rewrap_bytes_with_tdf": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_rewrap_bytes_with_envelope": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_set_tdf_attributes": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_edit_tdf_attributes": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_sign_bytes_with_detached_signature": (TEXT, [HANDLE, ARG]),
    "krovel_sdk_verify_bytes_with_detached_signature": (TEXT, [HANDLE, ARG]),
}


class Krovel:
    """The library's functions, each taking and returning JSON values."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        for name, (restype, argtypes) in EXPORTS.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
        self.lib = lib

    def _take(self, pointer):
        """The text behind a returned pointer, which is then released."""
        try:
            return ctypes.string_at(pointer).decode("utf-8")
        finally:
            self.lib.krovel_sdk_string_free(pointer)

    def version(self):
        return self._take(self.lib.krovel_sdk_version())

    def client(self, options):
        handle = self.lib.krovel_sdk_client_new(json.dumps(options).encode())
        if not handle:
            raise KrovelError(self._take(self.lib.krovel_sdk_last_error_message()))
        return handle

    def free_client(self, handle):
        self.lib.krovel_sdk_client_free(handle)

    def call(self, name, handle, argument):
        """krovel_sdk_<name>(handle, argument as JSON) -> the result as a dict."""
        pointer = getattr(self.lib, "krovel_sdk_" + name)(handle, json.dumps(argument).encode())
        if not pointer:
            raise KrovelError(self._take(self.lib.krovel_sdk_last_error_message()))
        return json.loads(self._take(pointer))


def b64(data):
    return base64.b64encode(data).decode("ascii")


# What is protected: the calling workload, the resource and its labels.
REQUEST = {"workload": {"application": "demo"},
           "resource": {"kind": "document", "id": "report-1"},
           "labels": ["internal"]}

# The two ways of naming the key. Any 32 bytes make an inline key; the
# managed key is named here and held by the client's key provider.
INLINE_KEY = {"kind": "inline", "key_b64": b64(b"0123456789abcdef0123456789abcdef")}
MANAGED_KEY = {"kind": "managed_reference", "key_reference": "demo-key", "provider_name": "demo-keys"}
NEW_INLINE_KEY = {"kind": "inline", "key_b64": b64(b"fedcba9876543210fedcba9876543210")}

# An Ed25519 key pair (RFC 8032's first test vector): the signer's 32-byte
# seed and the public key a verifier holds.
SIGNING_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
VERIFYING_KEY = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")


def new_client(sdk, base_url):
    return sdk.client({
        "base_url": base_url,
        "bearer_token": "demo-token",
        "tenant_id": "tenant-demo",
        "managed_symmetric_key_providers": [{
            "kind": "in_memory", "name": "demo-keys",
            "keys": {"demo-key": b64(bytes(range(1, 33)))}}],
    })


def protect(sdk, client, profile, key_source, plaintext):
    """The protected artifact's bytes (base64), which the host keeps."""
    result = sdk.call("protect_bytes_with_" + profile, client,
                      {"key_source": key_source, "plaintext_b64": b64(plaintext), "request": REQUEST})
    return result["artifact"]["artifact_bytes_b64"]


def access(sdk, client, profile, key_source, artifact_b64):
    """The plaintext of a protected artifact."""
    result = sdk.call("access_bytes_with_" + profile, client,
                      {"key_source": key_source, "artifact_bytes_b64": artifact_b64})
    return base64.b64decode(result["plaintext_b64"])


def round_trip(sdk, client, profile, key_name, key_source, plaintext):
    artifact_b64 = protect(sdk, client, profile, key_source, plaintext)
    print(f"protect {profile} ({key_name}): artifact of {len(artifact_b64)} base64 characters")
    if access(sdk, client, profile, key_source, artifact_b64) != plaintext:
        raise SystemExit(f"access {profile} ({key_name}): the plaintext did not come back")
    print(f"access {profile} ({key_name}): plaintext back, round trip ok")


def show_refusal(sdk, client, plaintext):
    """Someone relabels a protected TDF artifact: opening it is refused."""
    artifact = json.loads(base64.b64decode(protect(sdk, client, "tdf", INLINE_KEY, plaintext)))
    artifact["policy_context"]["labels"] = ["external"]
    tampered = b64(json.dumps(artifact, separators=(",", ":")).encode())
    print('tampering: the TDF artifact\'s label "internal" changed to "external"')
    try:
        access(sdk, client, "tdf", INLINE_KEY, tampered)
    except KrovelError as refusal:
        print(f"access refused: {refusal}")
        return
    raise SystemExit("the tampered artifact opened")


def rewrap_and_edit(sdk, client, plaintext):
    """The key is rotated: a TDF artifact is rewrapped under a new key, its
    attributes are edited under that key, and it opens with the new key."""
    artifact_b64 = protect(sdk, client, "tdf", INLINE_KEY, plaintext)
    rewrapped = sdk.call("rewrap_bytes_with_tdf", client,
                         {"current_key_source": INLINE_KEY, "new_key_source": NEW_INLINE_KEY,
                          "artifact_bytes_b64": artifact_b64})
    print("rewrap tdf (inline key -> new inline key): meta_version",
          rewrapped["artifact"]["tdf"]["meta_version"])
    edited = sdk.call("edit_tdf_attributes", client,
                      {"key_source": NEW_INLINE_KEY,
                       "artifact_bytes_b64": rewrapped["artifact"]["artifact_bytes_b64"],
                       "edit": {"set": {"classification": "confidential"}}})
    print("edit tdf attributes:", edited["manifest"]["attributes"],
          "meta_version", edited["artifact"]["tdf"]["meta_version"])
    if access(sdk, client, "tdf", NEW_INLINE_KEY, edited["artifact"]["artifact_bytes_b64"]) != plaintext:
        raise SystemExit("access tdf (new inline key): the plaintext did not come back")
    print("access tdf (new inline key): plaintext back, rewrap and edit ok")


def sign_and_verify(sdk, client, content):
    """A detached signature over the content verifies; changed by a byte, the
    content is refused."""
    signed = sdk.call("sign_bytes_with_detached_signature", client,
                      {"signing_key_b64": b64(SIGNING_SEED), "content_b64": b64(content), "request": REQUEST})
    signature_b64 = signed["artifact"]["artifact_bytes_b64"]
    verify = {"verifying_key_b64": b64(VERIFYING_KEY), "content_b64": b64(content),
              "artifact_bytes_b64": signature_b64}
    sdk.call("verify_bytes_with_detached_signature", client, verify)
    print("verify detached signature: content verified")
    changed = bytes([content[0] ^ 1]) + content[1:] if content else b"\x00"
    print("tampering: the signed content's first byte changed")
    try:
        sdk.call("verify_bytes_with_detached_signature", client, dict(verify, content_b64=b64(changed)))
    except KrovelError as refusal:
        print(f"verify refused: {refusal}")
        return
    raise SystemExit("the changed content verified")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", default=os.environ.get("KROVEL_SDK_LIBRARY", "libkrovel_sdk.so.0"))
    parser.add_argument("file", nargs="?")
    parser.add_argument("base_url")
    args = parser.parse_args()

    try:
        sdk = Krovel(args.library)
    except OSError as error:
        sys.exit(f"krovel_demo.py: cannot load the krovel SDK library ({error}).\n"
                 "Pass its path with --library PATH, or set KROVEL_SDK_LIBRARY: build/<dir>/libkrovel_sdk.so.0 "
                 "in a build tree, <prefix>/lib/libkrovel_sdk.so.0 once installed (the README installs it "
                 "under $HOME/krovel).")
    print(f"krovel_sdk_version: {sdk.version()}")
    if args.file:
        with open(args.file, "rb") as f:
            plaintext = f.read()
    else:
        plaintext = b"Quarterly report: revenue up, costs down.\n"
    client = new_client(sdk, args.base_url)
    try:
        for profile in ("tdf", "envelope"):
            round_trip(sdk, client, profile, "inline key", INLINE_KEY, plaintext)
            round_trip(sdk, client, profile, "managed key demo-key", MANAGED_KEY, plaintext)
        show_refusal(sdk, client, plaintext)
        rewrap_and_edit(sdk, client, plaintext)
        sign_and_verify(sdk, client, plaintext)
    finally:
        sdk.free_client(client)
    print("python host: 4 round trips checked, tampered artifact refused, rewrap and edit checked, "
          "signature verified and changed content refused")


if __name__ == "__main__":
    sys.exit(main())
