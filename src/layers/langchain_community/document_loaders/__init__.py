"""Document loaders: each `load()` gives Documents whose metadata `source` names the file or URL.
PDF through pypdf (a file, or an http(s) URL fetched first), CSV one document per row, the OOXML
formats (docx, pptx, xlsx) and Markdown as their text; `UnstructuredURLLoader` fetches web pages
over httpx with a timeout and a size cap and keeps their visible text."""
from __future__ import annotations

import csv
import html
import io
import re
import zipfile
from typing import Any

from langchain_core.documents import Document

__all__ = ["PyPDFLoader", "CSVLoader", "UnstructuredWordDocumentLoader", "UnstructuredPowerPointLoader",
           "UnstructuredExcelLoader", "UnstructuredMarkdownLoader", "UnstructuredURLLoader"]

TIMEOUT_SECONDS = 20.0
MAX_BYTES = 20 * 1024 * 1024


def _is_url(path: str) -> bool:
    return str(path).lower().startswith(("http://", "https://"))


def _fetch(url: str) -> bytes:
    import httpx

    with httpx.stream("GET", url, timeout=TIMEOUT_SECONDS, follow_redirects=True) as reply:
        reply.raise_for_status()
        chunks, size = [], 0
        for chunk in reply.iter_bytes():
            size += len(chunk)
            if size > MAX_BYTES:
                raise ValueError(f"{url} is larger than {MAX_BYTES} bytes")
            chunks.append(chunk)
    return b"".join(chunks)


def _read(path: str) -> bytes:
    if _is_url(path):
        return _fetch(path)
    with open(path, "rb") as f:
        return f.read()


class _Loader:
    def __init__(self, file_path: str, **kwargs: Any) -> None:
        self.file_path = file_path
        self.kwargs = kwargs

    def load(self) -> list[Document]:  # pragma: no cover - subclasses
        raise NotImplementedError


class PyPDFLoader(_Loader):
    def load(self) -> list[Document]:
        from pypdf import PdfReader

        reader = PdfReader(io.BytesIO(_read(self.file_path)))
        return [Document(page_content=page.extract_text() or "", metadata={"source": self.file_path, "page": i})
                for i, page in enumerate(reader.pages)]


class CSVLoader(_Loader):
    def load(self) -> list[Document]:
        text = _read(self.file_path).decode(self.kwargs.get("encoding") or "utf-8")
        rows = csv.DictReader(io.StringIO(text))
        return [Document(page_content="\n".join(f"{k}: {v}" for k, v in row.items()),
                         metadata={"source": self.file_path, "row": i}) for i, row in enumerate(rows)]


def _xml_text(data: bytes, pattern: str, join: str) -> str:
    found = re.findall(pattern, data.decode("utf-8", "replace"), re.DOTALL)
    return join.join(html.unescape(re.sub(r"<[^>]+>", "", t)) for t in found)


def _ooxml(path: str, members: str, pattern: str, join: str = " ") -> str:
    with zipfile.ZipFile(io.BytesIO(_read(path))) as z:
        names = sorted(n for n in z.namelist() if re.fullmatch(members, n))
        return "\n\n".join(_xml_text(z.read(n), pattern, join) for n in names)


class UnstructuredWordDocumentLoader(_Loader):
    def load(self) -> list[Document]:
        with zipfile.ZipFile(io.BytesIO(_read(self.file_path))) as z:
            xml = z.read("word/document.xml").decode("utf-8", "replace")
        paragraphs = [html.unescape("".join(re.findall(r"<w:t[^>]*>(.*?)</w:t>", p, re.DOTALL)))
                      for p in re.findall(r"<w:p[ >].*?</w:p>", xml, re.DOTALL)]
        return [Document(page_content="\n\n".join(p for p in paragraphs if p), metadata={"source": self.file_path})]


class UnstructuredPowerPointLoader(_Loader):
    def load(self) -> list[Document]:
        text = _ooxml(self.file_path, r"ppt/slides/slide\d+\.xml", r"<a:t>(.*?)</a:t>")
        return [Document(page_content=text, metadata={"source": self.file_path})]


class UnstructuredExcelLoader(_Loader):
    def load(self) -> list[Document]:
        text = _ooxml(self.file_path, r"xl/sharedStrings\.xml", r"<t[^>]*>(.*?)</t>", "\n")
        return [Document(page_content=text, metadata={"source": self.file_path})]


class UnstructuredMarkdownLoader(_Loader):
    def load(self) -> list[Document]:
        text = _read(self.file_path).decode("utf-8", "replace")
        return [Document(page_content=text, metadata={"source": self.file_path})]


def _page_text(markup: str) -> str:
    markup = re.sub(r"(?is)<(script|style|noscript)[^>]*>.*?</\1>", " ", markup)
    markup = re.sub(r"(?i)<br\s*/?>|</(p|div|h\d|li|tr)>", "\n", markup)
    text = html.unescape(re.sub(r"<[^>]+>", " ", markup))
    lines = [re.sub(r"[ \t]+", " ", line).strip() for line in text.splitlines()]
    return "\n".join(line for line in lines if line)


class UnstructuredURLLoader:
    def __init__(self, urls: list[str], **_: Any) -> None:
        self.urls = list(urls)

    def load(self) -> list[Document]:
        return [Document(page_content=_page_text(_fetch(url).decode("utf-8", "replace")), metadata={"source": url})
                for url in self.urls]
