"""Hostile input through the columnar (Arrow) door: malformed arrays and streams are refused with a
data error naming the column instead of crashing the process or reading garbage; errors and
interrupts raised by a producer arrive as themselves; pandas and Arrow input follow one set of
rules."""

import ctypes
import os
import signal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import ostrel_feature_store as ofs
from ostrel_feature_store import _ostrel_feature_store as native

SPEC = {"universe": ["A"], "features": [{"kind": "price", "field": "close"}]}
SPEC_TEXT = '{"universe":["A"],"features":[{"kind":"price","field":"close"}]}'


def frame(n=3, **extra):
    data = {"symbol": ["A"] * n, "ts": np.arange(n, dtype=np.int64), "open": 1.0, "high": 2.0,
            "low": 0.5, "close": np.arange(1.0, n + 1), "volume": 1.0}
    data.update(extra)
    return pd.DataFrame(data)


# --------------------------------------------------------------------------------------------
# The C data interface, by hand: pyarrow exports a sound array into these structs, a case then
# breaks one field, and the door reads the result through capsules.


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


_NO_RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))(lambda s: None)
_NO_RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))(lambda a: None)


def _release(struct):
    if struct.release:
        ctypes.CFUNCTYPE(None, ctypes.c_void_p)(struct.release)(ctypes.addressof(struct))


class Forged:
    """An array exported from pyarrow, offered as capsules of a top-level copy that a case may
    break; the copy releases nothing, the pristine export is released with this object."""

    def __init__(self, arr):
        self.pristine_schema, self.pristine_array = ArrowSchema(), ArrowArray()
        arr._export_to_c(ctypes.addressof(self.pristine_array),
                         ctypes.addressof(self.pristine_schema))
        self.schema, self.array = ArrowSchema(), ArrowArray()
        ctypes.pointer(self.schema)[0] = self.pristine_schema
        ctypes.pointer(self.array)[0] = self.pristine_array
        self.schema.release = ctypes.cast(_NO_RELEASE_SCHEMA, ctypes.c_void_p).value
        self.array.release = ctypes.cast(_NO_RELEASE_ARRAY, ctypes.c_void_p).value

    def __del__(self):
        _release(self.pristine_array)
        _release(self.pristine_schema)

    def __arrow_c_array__(self, requested_schema=None):
        return (_capsule_new(ctypes.addressof(self.schema), b"arrow_schema", None),
                _capsule_new(ctypes.addressof(self.array), b"arrow_array", None))


def columns(**replace):
    base = {"symbol": pa.array(["A", "A"]), "ts": pa.array([1, 2], pa.int64())}
    for n in ("open", "high", "low", "close", "volume"):
        base[n] = pa.array([1.0, 1.0])
    out = []
    for name, arr in base.items():
        out.append((name, replace.get(name, Forged(arr))))
    for name, value in replace.items():
        if name not in base:
            out.append((name, value))
    return out


def forged(arr, change):
    f = Forged(arr)
    change(f)
    return f


def set_buffer(f, i, value):
    f.array.buffers[i] = value


def _string_view_naming_buffer(index):
    arr = pa.array(["a" * 20, "b" * 20], pa.string_view())
    views = bytearray(arr.buffers()[1].to_pybytes())
    views[8:12] = index.to_bytes(4, "little")
    return pa.Array.from_buffers(pa.string_view(), 2,
                                 [None, pa.py_buffer(bytes(views)), arr.buffers()[2]])


def _list_without_child(f):
    f.array.n_children = 0


def _null_child(f):
    f.kids = (ctypes.POINTER(ArrowArray) * 1)()
    f.array.children = f.kids


def _missing_dictionary(f):
    f.array.dictionary = None


@pytest.mark.parametrize(
    "column,make,message",
    [
        pytest.param("symbol", lambda: Forged(_string_view_naming_buffer(5)),
                     "it has a string view into a data buffer it does not have",
                     id="string view naming a missing data buffer"),
        pytest.param("close", lambda: forged(pa.array([1.0, 1.0]),
                                             lambda f: setattr(f.array, "offset", 1 << 62)),
                     "it has an offset beyond any buffer", id="huge offset"),
        pytest.param("trades", lambda: forged(
            pa.array([[], []], pa.list_(pa.struct([("price", pa.float64())]))), _null_child),
            "it has a missing child", id="null child pointer"),
        pytest.param("trades", lambda: forged(
            pa.array([[], []], pa.list_(pa.struct([("price", pa.float64())]))),
            _list_without_child), "it is a list without exactly one child",
            id="list without a child"),
        pytest.param("symbol", lambda: forged(pa.array(["A", "A"]).dictionary_encode(),
                                              _missing_dictionary),
                     "it has no dictionary", id="missing dictionary"),
        pytest.param("symbol", lambda: Forged(pa.Array.from_buffers(
            pa.string(), 2, [None, pa.py_buffer(np.array([0, 1 << 30, 2], np.int32).tobytes()),
                             pa.py_buffer(b"AA")])),
            "it has decreasing offsets", id="string offsets out of order"),
        pytest.param("close", lambda: forged(pa.array([1.0, None]),
                                             lambda f: set_buffer(f, 0, None)),
                     "it has nulls but no validity bitmap", id="dropped validity bitmap"),
        pytest.param("close", lambda: forged(pa.array([1.0, 2.0]),
                                             lambda f: set_buffer(f, 1, None)),
                     "it has the wrong buffers for its type", id="missing values buffer"),
    ],
)
def test_malformed_arrays_are_refused_naming_the_column(column, make, message):
    with pytest.raises(ValueError) as e:
        native._build_columns(SPEC_TEXT, columns(**{column: make()}))
    assert str(e.value) == f"data: column `{column}` is not a valid Arrow array: {message}"


def test_decreasing_list_offsets_are_refused_not_a_memory_error():
    items = pa.array([{"price": 1.0, "size": 1.0, "side": "buy", "timestamp": 1}])
    bad = pa.ListArray.from_buffers(pa.list_(items.type), 2, [
        None, pa.py_buffer(np.array([0, 1, 0], np.int32).tobytes())], children=[items])
    with pytest.raises(ValueError, match="trades` is not a valid Arrow array: it has decreasing"):
        native._build_columns(SPEC_TEXT, columns(trades=Forged(bad)))


@pytest.mark.parametrize("symbols", [[b"\xff", b"\xfe"], [b"A\xc3", b"A\xc3\x28"]],
                         ids=["two invalid bytes", "truncated and broken sequences"])
def test_symbols_that_are_not_utf8_are_refused(symbols):
    arr = pa.array(symbols, pa.binary()).cast(pa.string(), safe=False)
    with pytest.raises(ValueError, match="column `symbol` holds text that is not valid UTF-8"):
        native._build_columns(SPEC_TEXT, columns(symbol=Forged(arr)))


# --------------------------------------------------------------------------------------------
# Streams


class ArrowArrayStream(ctypes.Structure):
    pass


GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                              ctypes.POINTER(ArrowSchema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                            ctypes.POINTER(ArrowArray))
LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))
RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
ArrowArrayStream._fields_ = [("get_schema", GET_SCHEMA), ("get_next", GET_NEXT),
                             ("get_last_error", LAST_ERROR), ("release", RELEASE),
                             ("private_data", ctypes.c_void_p)]


class PythonStream:
    """A C stream whose callbacks are Python: batches from `batches` (an iterator of pyarrow
    batches, each optionally broken by `change`), a release that runs Python code."""

    def __init__(self, schema, batches, change=None):
        self.schema, self.batches, self.change = schema, iter(batches), change
        self.released = 0
        self.sent = []
        self.struct = ArrowArrayStream(GET_SCHEMA(self._schema), GET_NEXT(self._next),
                                       LAST_ERROR(lambda s: None), RELEASE(self._release), None)

    def _schema(self, stream, out):
        self.schema._export_to_c(ctypes.addressof(out.contents))
        return 0

    def _next(self, stream, out):
        batch = next(self.batches, None)
        if batch is None:
            out.contents.release = None
            return 0
        self.sent.append(batch)
        batch._export_to_c(ctypes.addressof(out.contents))
        if self.change:
            self.change(out.contents)
        return 0

    def _release(self, stream):
        self.released += 1
        # Python code that raises and handles an error of its own, as releases may.
        try:
            {}["missing"]
        except KeyError:
            pass
        stream.contents.release = RELEASE()

    def __arrow_c_stream__(self, requested_schema=None):
        return _capsule_new(ctypes.addressof(self.struct), b"arrow_array_stream", None)


def batch(close):
    n = len(close)
    return pa.record_batch({"symbol": pa.array(["A"] * n), "ts": pa.array(range(n), pa.int64()),
                            "open": close, "high": close, "low": close, "close": close,
                            "volume": pa.array([1.0] * n)})


def test_store_error_survives_a_stream_release_written_in_python():
    b = batch(pa.array([1.0, 2.0]))

    def drop_bitmap(arr):
        arr.children[5].contents.null_count = 1

    stream = PythonStream(b.schema, [b], drop_bitmap)
    with pytest.raises(ValueError, match="column `close` is not a valid Arrow array"):
        ofs.build(SPEC, stream)
    assert stream.released == 1


def test_batch_columns_of_other_types_than_the_schema_are_refused():
    schema = batch(pa.array([1.0])).schema
    wrong = pa.record_batch({"symbol": pa.array(["A"]), "ts": pa.array([1], pa.int64()),
                             "open": [1], "high": [1], "low": [1], "close": [7], "volume": [1]})
    reader = pa.RecordBatchReader.from_batches(schema, iter([wrong]))
    with pytest.raises(ValueError, match=r"data: column `open` has type int64 in a record batch"):
        ofs.build(SPEC, reader)


def test_interrupt_in_a_readers_generator_propagates_as_itself():
    b = batch(pa.array([1.0, 2.0]))

    def batches():
        yield b
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ofs.build(SPEC, pa.RecordBatchReader.from_batches(b.schema, batches()))


def test_a_stream_that_never_ends_is_stopped_by_an_interrupt():
    b = batch(pa.array([1.0, 2.0]))
    sent = []

    def forever():
        while True:
            if len(sent) == 50:
                os.kill(os.getpid(), signal.SIGINT)
            sent.append(b)
            yield b

    with pytest.raises(KeyboardInterrupt):
        ofs.build(SPEC, pa.RecordBatchReader.from_batches(b.schema, forever()))
    assert 50 <= len(sent) < 60


# --------------------------------------------------------------------------------------------
# pandas and Arrow: one set of rules


def test_nan_in_a_pandas_feed_column_is_a_missing_entry_as_through_arrow():
    f = frame(reference=[1.0, np.nan, 3.0])
    want = "data: A: reference feed length 2 does not match 3 candles"
    for data in (f, pa.Table.from_pandas(f)):
        with pytest.raises(ValueError) as e:
            ofs.build(SPEC, data)
        assert str(e.value) == want


def test_an_arrow_dtype_trades_column_of_empty_lists_is_read():
    t = pa.list_(pa.struct([("price", pa.float64()), ("size", pa.float64()),
                            ("side", pa.string()), ("timestamp", pa.int64())]))
    f = frame(trades=pd.Series([[], [], []], dtype=pd.ArrowDtype(t)))
    spec = {"universe": ["A"], "features": [{"kind": "indicator", "name": "SignedVolume",
                                             "params": [2]}]}
    got = ofs.build(spec, f)
    assert len(got) == 3
    # The same column as plain Python lists, all empty, means the same.
    assert ofs.build(spec, frame(trades=[[], [], []])).equals(got)


@pytest.mark.parametrize("name", ["deriv_timestamp", "section_timestamp"])
def test_a_float_timestamp_feed_column_is_named_in_the_error(name):
    with pytest.raises(ValueError) as e:
        ofs.build(SPEC, frame(**{name: [1.0, 2.0, 3.0]}))
    assert str(e.value) == f"data: column `{name}` must hold integers or timestamps, found float64"


def test_frames_of_a_symbol_map_with_other_number_dtypes_read_their_values():
    a, b = frame().drop(columns="symbol"), frame().drop(columns="symbol")
    b["close"] = b["close"].astype(np.int64)
    spec = dict(SPEC, universe=["A", "B"])
    got = ofs.build(spec, {"A": a, "B": b})
    assert got["price.close"].tolist() == [1.0, 2.0, 3.0] * 2


def test_chunks_of_one_column_in_other_arrow_types_are_refused():
    closes = [Forged(pa.array([1.0, 1.0])), Forged(pa.array([1, 1], pa.int64()))]
    cols = [(n, [c, c] if n != "close" else closes) for n, c in columns()]
    cols = [(n, v if n == "close" else [v[0], Forged(pa.array(["A", "A"]) if n == "symbol" else
                                                      pa.array([1, 2]) if n == "ts" else
                                                      pa.array([1.0, 1.0]))]) for n, v in cols]
    with pytest.raises(ValueError) as e:
        native._build_columns(SPEC_TEXT, cols)
    assert str(e.value) == "data: column `close` has chunks of different types"


@pytest.mark.parametrize("dtype", ["float64", "Float64", "float32"])
def test_a_missing_reference_is_missing_whatever_the_pandas_dtype(dtype):
    f = frame(reference=pd.Series([1.0, None, 3.0], dtype=dtype))
    with pytest.raises(ValueError, match="reference feed length 2 does not match 3 candles"):
        ofs.build(SPEC, f)
