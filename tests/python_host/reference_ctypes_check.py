#!/usr/bin/env python3
"""The ctypes module of docs/reference.md ("Calling from Python"), taken from
the reference as it stands: its declarations must be those of the header,
export for export, and every export is called through it against the
stand-in service, with real round trips where the service allows them. The
Python example host (EXAMPLE) must declare every export as the module does.

    reference_ctypes_check.py REFERENCE HEADER LIBRARY EXAMPLE BASE_URL
"""
import base64
import ctypes
import importlib.util
import json
import re
import sys
import types

BLOCK_OPENING = "```python\n# krovel_sdk_ctypes.py:"


def fail(message):
    sys.exit("reference ctypes: " + message)


def module_from_reference(path):
    """The Python block that begins with the module's name line, run as a module."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find(BLOCK_OPENING)
    if start < 0:
        fail(f"{path} shows no python block beginning with {BLOCK_OPENING.splitlines()[1]}")
    start += len("```python\n")
    end = text.find("\n```\n", start)
    if end < 0:
        fail(f"{path}: the krovel_sdk_ctypes.py block is not closed")
    module = types.ModuleType("krovel_sdk_ctypes")
    exec(compile(text[start:end + 1], "krovel_sdk_ctypes.py (docs/reference.md)", "exec"), module.__dict__)
    return module


def header_exports(path):
    """Each export the header declares: name -> (result type, [argument types]) as C text."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for m in re.finditer(r"^KROVEL_SDK_API\s+(.+?)\b(krovel_sdk_\w+)\s*\(([^)]*)\)\s*;", text, re.M | re.S):
        params = [] if m.group(3).strip() == "void" else [p.rsplit(None, 1)[0] for p in m.group(3).split(",")]
        found[m.group(2)] = (m.group(1), params)
    if not found:
        fail(f"{path} declares no KROVEL_SDK_API function")
    return found


def check_declarations(k, header):
    """Every export of the header declared in the block with the ctypes types of
    its C types, and nothing else declared."""
    as_ctypes = {"char*": k.TEXT, "const char*": k.ARG, "void": None,
                 "krovel_sdk_client*": k.HANDLE, "const krovel_sdk_client*": k.HANDLE}

    def ctype(c_type):
        normal = " ".join(c_type.replace("*", " * ").split()).replace(" *", "*")
        if normal not in as_ctypes:
            fail(f"no ctypes type is known for the C type {c_type!r}")
        return as_ctypes[normal]

    missing = sorted(set(header) - set(k.EXPORTS))
    extra = sorted(set(k.EXPORTS) - set(header))
    if missing or extra:
        fail(f"declared by the header but not in the block: {missing}; in the block but not the header: {extra}")
    for name, (result, params) in header.items():
        expected = (ctype(result), [ctype(p) for p in params])
        if k.EXPORTS[name] != expected:
            fail(f"{name}: the block declares {k.EXPORTS[name]}, the header {result} ({', '.join(params)})")
    # As the reference says: the handle a pointer type of its own (never an
    # integer of any width), returned texts c_void_p.
    if not issubclass(k.HANDLE, ctypes._Pointer) or k.TEXT is not ctypes.c_void_p:
        fail("the handle must be a pointer type of its own, and returned texts c_void_p")


def check_example(k, path):
    """The example host's declarations are the block's, type for type: its own
    handle, text and argument types standing where the block has its."""
    spec = importlib.util.spec_from_file_location("krovel_demo", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    missing = [name for name in ("HANDLE", "TEXT", "ARG", "EXPORTS") if not hasattr(example, name)]
    if missing:
        fail(f"{path} does not declare {', '.join(missing)} as the reference's module does")
    if not issubclass(example.HANDLE, ctypes._Pointer) or not issubclass(example.HANDLE._type_, ctypes.Structure):
        fail(f"{path}: the handle is not a pointer to a structure of its own")
    as_block = {example.HANDLE: k.HANDLE, example.TEXT: k.TEXT, example.ARG: k.ARG, None: None}
    declared = {name: (as_block.get(restype, restype), [as_block.get(a, a) for a in argtypes])
                for name, (restype, argtypes) in example.EXPORTS.items()}
    if declared != k.EXPORTS:
        differ = sorted(n for n in set(declared) | set(k.EXPORTS) if declared.get(n) != k.EXPORTS.get(n))
        fail(f"{path} declares these exports otherwise than the reference: {differ}")


class Calls:
    """The block's functions, noting which exports have been called."""

    def __init__(self, k, lib):
        self.k, self.lib, self.called = k, lib, set()

    def __call__(self, name, *args):
        self.called.add(name)
        return getattr(self.lib, name)(*args)

    def text(self, name, *args):
        """The export's returned text (None for NULL), released."""
        return self.k.take(self.lib, self(name, *args))

    def json(self, name, handle, argument):
        """A call that must succeed: its result as JSON, the last error empty."""
        text = self.text(name, handle, json.dumps(argument).encode())
        if text is None:
            fail(f"{name} returned NULL: {self.last_error()}")
        if self.last_error() != "":
            fail(f"{name} succeeded but left a last error")
        return json.loads(text)

    def refused(self, name, expected, *args):
        """A call that must return NULL with `expected` as the last error."""
        if self.text(name, *args) is not None:
            fail(f"{name} succeeded where it must fail with {expected!r}")
        if self.last_error() != expected:
            fail(f"{name}: last error {self.last_error()!r}, expected {expected!r}")

    def last_error(self):
        self.called.add("krovel_sdk_last_error_message")
        return self.k.last_error(self.lib)


def b64(data):
    return base64.b64encode(data).decode("ascii")


REQUEST = {"workload": {"application": "ctypes"}, "resource": {"kind": "document"}}
KEY_1 = {"kind": "inline", "key_b64": b64(bytes(range(32)))}
KEY_2 = {"kind": "inline", "key_b64": b64(bytes(range(1, 33)))}
MANAGED = {"kind": "managed_reference", "key_reference": "k", "provider_name": "keys"}
# RFC 8032's first test vector: a seed and its Ed25519 public key.
SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
PUBLIC_KEY = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")


def call_every_export(c, base_url):
    content = b"content the host protects through ctypes"

    if c.text("krovel_sdk_version") != "0.1.0":
        fail("krovel_sdk_version is not 0.1.0")
    c("krovel_sdk_string_free", None)
    c("krovel_sdk_client_free", None)
    if c("krovel_sdk_client_new", b'{"base_url":""}'):
        fail("a client without a base URL was created")
    if c.last_error() != "Invalid input: base_url cannot be empty":
        fail(f"client_new: last error {c.last_error()!r}")
    client = c("krovel_sdk_client_new", json.dumps({
        "base_url": base_url, "bearer_token": "ctypes-token", "tenant_id": "tenant-demo",
        "managed_symmetric_key_providers": [{"name": "keys", "keys": {"k": b64(bytes(range(2, 34)))}}],
    }).encode())
    if not client:
        fail(f"krovel_sdk_client_new returned NULL: {c.last_error()}")
    try:
        # Anything but a handle is refused by ctypes itself, before the call.
        try:
            c("krovel_sdk_whoami", ctypes.addressof(client.contents))
            fail("an integer was passed where a handle goes")
        except ctypes.ArgumentError:
            pass
        c.refused("krovel_sdk_whoami", "Invalid input: sdk-vell client handle cannot be null", None)

        # The service exports, each answered by the stand-in.
        for name in ("krovel_sdk_capabilities", "krovel_sdk_whoami", "krovel_sdk_bootstrap"):
            answer = c.text(name, client)
            if answer is None or json.loads(answer).get("service") != "krovel-standin":
                fail(f"{name}: {answer!r} ({c.last_error()})")
        for name, argument in (
                ("krovel_sdk_policy_resolve", dict(REQUEST, operation="protect")),
                ("krovel_sdk_protection_plan", dict(REQUEST, operation="protect")),
                ("krovel_sdk_key_access_plan", dict(REQUEST, operation="wrap", artifact_profile="tdf")),
                ("krovel_sdk_artifact_register",
                 dict(REQUEST, operation="protect", artifact_profile="tdf", artifact_digest="sha256:00")),
                ("krovel_sdk_evidence", dict(REQUEST, event_type="protect", outcome="success"))):
            if c.json(name, client, argument).get("service") != "krovel-standin":
                fail(f"{name}: not the stand-in's answer")

        # Preparation.
        prepared = c.json("krovel_sdk_prepare_local_protection", client,
                          {"content_b64": b64(content), "request": REQUEST})
        binding = c.json("krovel_sdk_generate_cid_binding", client, {"content_b64": b64(content), "request": REQUEST})
        if binding["binding_hash"] != prepared["artifact_binding"]["binding_hash"]:
            fail("the binding alone differs from the preparation's")

        # Protect and access, with a managed and an inline key.
        def protect(profile, key):
            result = c.json("krovel_sdk_protect_bytes_with_" + profile, client,
                            {"key_source": key, "plaintext_b64": b64(content), "request": REQUEST})
            return result["artifact"]["artifact_bytes_b64"]

        def opens(profile, key, artifact):
            result = c.json("krovel_sdk_access_bytes_with_" + profile, client,
                            {"key_source": key, "artifact_bytes_b64": artifact})
            if base64.b64decode(result["plaintext_b64"]) != content:
                fail(f"access {profile}: the plaintext did not come back")
            return result

        opens("tdf", MANAGED, protect("tdf", MANAGED))
        envelope = protect("envelope", KEY_1)
        opens("envelope", KEY_1, envelope)

        # Rewraps to a new key, then the attribute calls under it.
        rewrapped = c.json("krovel_sdk_rewrap_bytes_with_envelope", client,
                           {"current_key_source": KEY_1, "new_key_source": KEY_2, "artifact_bytes_b64": envelope})
        opens("envelope", KEY_2, rewrapped["artifact"]["artifact_bytes_b64"])
        tdf = c.json("krovel_sdk_rewrap_bytes_with_tdf", client,
                     {"current_key_source": KEY_1, "new_key_source": KEY_2,
                      "artifact_bytes_b64": protect("tdf", KEY_1)})["artifact"]["artifact_bytes_b64"]
        tdf = c.json("krovel_sdk_set_tdf_attributes", client,
                     {"key_source": KEY_2, "artifact_bytes_b64": tdf, "attributes": {"a": "1", "b": "2"}})
        tdf = c.json("krovel_sdk_edit_tdf_attributes", client,
                     {"key_source": KEY_2, "artifact_bytes_b64": tdf["artifact"]["artifact_bytes_b64"],
                      "edit": {"remove": ["a"], "set": {"c": "3"}}})
        accessed = opens("tdf", KEY_2, tdf["artifact"]["artifact_bytes_b64"])
        if accessed["manifest"]["attributes"] != {"b": "2", "c": "3"} or accessed["artifact"]["meta_version"] != 3:
            fail(f"the edited artifact opened with {accessed['manifest']['attributes']}")

        # A detached signature: the sign result names the seed's public key,
        # which verifies it; changed content is refused.
        signed = c.json("krovel_sdk_sign_bytes_with_detached_signature", client,
                        {"signing_key_b64": b64(SEED), "content_b64": b64(content), "request": REQUEST})
        signer = signed["artifact"]["detached_signature"]["signer_public_key_b64"]
        if signer != b64(PUBLIC_KEY):
            fail(f"the sign result names {signer} as the signer, not the seed's public key")
        verify = {"verifying_key_b64": signer, "content_b64": b64(content),
                  "artifact_bytes_b64": signed["artifact"]["artifact_bytes_b64"]}
        verified = c.json("krovel_sdk_verify_bytes_with_detached_signature", client, verify)
        if verified["content_binding"]["content_digest"] != signed["prepared"]["content_binding"]["content_digest"]:
            fail("the verification names other content")
        c.refused("krovel_sdk_verify_bytes_with_detached_signature",
                  "Invalid input: detached signature content digest does not match the provided content",
                  client, json.dumps(dict(verify, content_b64=b64(content + b"!"))).encode())
    finally:
        c("krovel_sdk_client_free", client)


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    reference, header_path, library, example, base_url = sys.argv[1:]
    k = module_from_reference(reference)
    header = header_exports(header_path)
    check_declarations(k, header)
    check_example(k, example)
    calls = Calls(k, k.load(library))
    call_every_export(calls, base_url)
    uncalled = sorted(set(header) - calls.called)
    if uncalled:
        fail(f"not called: {uncalled}")
    print(f"reference ctypes: {len(header)} exports declared as the header declares them, every one called, "
          "and the example declares them alike")


if __name__ == "__main__":
    main()
