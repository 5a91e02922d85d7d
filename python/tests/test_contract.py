import ctypes
import subprocess
import sys

import pytest

import vesk_py
from vesk_py import _contract, _ffi


def test_contract_version_and_checksums_match_the_module(lib):
    assert vesk_py.contract_version() == 30
    expected = _contract.expected_checksums()
    assert len(expected) == 30
    for name, value in expected.items():
        assert getattr(lib, name)() == value, name


def test_checksum_is_fnv_of_the_signature_text():
    assert _contract.signature_text("func_init_logger", ["string"], "void") == "func_init_logger(string)->void"
    # 32-bit FNV-1a of "a" is 0xE40C292C; folded: 0xE40C ^ 0x292C.
    assert _contract.fnv16("a") == 0xE40C ^ 0x292C


def _bump_version(monkeypatch):
    monkeypatch.setattr(_contract, "CONTRACT_VERSION", 31)


def _change_a_signature(monkeypatch):
    signatures = [("func_init_logger", ["list<string>"], "void") if stem == "func_init_logger" else (stem, a, r)
                  for stem, a, r in _contract.SIGNATURES]
    monkeypatch.setattr(_contract, "SIGNATURES", signatures)


@pytest.mark.parametrize("change, mentioned", [
    (_bump_version, "contract version 30, this module expects 31"),
    (_change_a_signature, "vesk_py_checksum_func_init_logger returned"),
])
def test_mismatch_fails_the_import(monkeypatch, change, mentioned):
    change(monkeypatch)
    with pytest.raises(_ffi.ContractMismatchError, match=mentioned):
        _ffi.load()
    assert issubclass(_ffi.ContractMismatchError, ImportError)


def test_missing_library_is_an_import_error(tmp_path):
    env = {"VESK_PY_LIB": str(tmp_path / "nowhere.so"), "PYTHONPATH": ":".join(sys.path)}
    result = subprocess.run([sys.executable, "-c", "import vesk_py"], env=env, capture_output=True, text=True)
    # Ended by the uncaught ImportError (status 1), not by a crash.
    assert result.returncode == 1, result.stderr
    assert "ImportError: cannot load" in result.stderr


def test_metadata_records(lib):
    namespace = bytes((ctypes.c_uint8 * 14).in_dll(lib, "META_NAMESPACE_VESK"))
    interface = bytes((ctypes.c_uint8 * 19).in_dll(lib, "META_INTERFACE_VESK"))
    assert namespace == b"\x06\x07vesk_py\x04vesk"
    assert interface == b"\x08\x07vesk_py\x04vesk\x04vesk"
