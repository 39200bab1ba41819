// The page's script, after the library built to WebAssembly (this file is
// appended to emscripten's output, so that the page loads one script). The
// same script runs the page and, where the page can start one, the worker
// that decodes off the page's thread; from file://, where no worker starts,
// decoding runs on the page's thread in slices. Every text shown about a
// file comes from the library: the validator's report, the header report,
// rleconv's messages. Nothing is sent anywhere.
'use strict';

// The script's own address, for the worker, known only while it first runs.
const scriptUrl =
    typeof document !== 'undefined' && document.currentScript ? document.currentScript.src : 'rleview.js';

const runtimeReady = new Promise((resolve) => {
  Module['onRuntimeInitialized'] = resolve;
});

// ---- the decoding side: in the worker, or on the page's thread ---------------

function cString(pointer) {
  return UTF8ToString(pointer);
}

function withCString(text, use) {
  const size = lengthBytesUTF8(text) + 1;
  const pointer = Module._web_malloc(size);
  stringToUTF8(text, pointer, size);
  try {
    return use(pointer);
  } finally {
    Module._web_free(pointer);
  }
}

function copyIn(bytes) {
  const pointer = Module._web_malloc(bytes.length);
  if (pointer === 0) throw new Error('out of memory');
  HEAPU8.set(bytes, pointer);
  return pointer;
}

function outBytes(file) {
  const pointer = Module._web_bytes(file);
  // set() copies as one block, where slice() of the memory is many times slower.
  const bytes = new Uint8Array(Module._web_bytes_size(file));
  bytes.set(HEAPU8.subarray(pointer, pointer + bytes.length));
  return bytes;
}

// The image just read, drawn straight from the library's memory: the
// canvas takes the one copy of its pixels, and the bitmap it becomes goes to
// the page without another (transferred). For the eye only: what is saved
// comes from the library, exact, where a canvas may premultiply alpha.
// Null where the browser cannot draw an image that large.
function bitmapOf(file, width, height) {
  if (width <= 0 || height <= 0) return null;
  try {
    const pixels = new Uint8ClampedArray(HEAPU8.buffer, Module._web_bytes(file), width * height * 4);
    const canvas = new OffscreenCanvas(width, height);
    canvas.getContext('2d').putImageData(new ImageData(pixels, width, height), 0, 0);
    return canvas.transferToImageBitmap();
  } catch (e) {
    return null;
  }
}

async function deflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// Opens `bytes` (decompressed) in the library; the caller closes it.
function openFile(name, bytes, compression, fileSize) {
  const data = copyIn(bytes);
  const file = withCString(name, (n) => Module._web_open(n, data, bytes.length, compression, fileSize));
  if (file === 0) throw new Error('out of memory');
  return file;
}

// Rows read between two looks at the page's events, on the page's thread.
const kSliceSamples = 1 << 20;

// Reads every image of the file, reporting each to `report`; `pause`, when
// given, is awaited between slices of rows so that the page stays
// responsive. Returns the time spent decoding, bytes to pixels (the
// validator's pass apart), and checking, in ms.
async function readFile(job, report, pause) {
  const opening = performance.now();
  const file = openFile(job.name, job.bytes, job.compression, job.fileSize);
  const times = {decodeMs: performance.now() - opening, checkMs: 0};
  try {
    const checkStarted = performance.now();
    const checked = Module._web_check(file);
    times.checkMs = performance.now() - checkStarted;
    report({type: 'check', id: job.id, ok: checked === 0, text: cString(Module._web_text(file))});
    const started = performance.now();
    let elsewhere = 0;  // time paused, or handing images to the page
    Module._web_restart(file);
    for (;;) {
      const state = Module._web_next_image(file);
      if (state === 0) break;
      const number = Module._web_number(file);
      const header = cString(Module._web_text(file));
      if (state < 0) {
        report({type: 'refused', id: job.id, number, text: header});
        break;
      }
      const width = Module._web_width(file);
      const height = Module._web_height(file);
      const image = {type: 'image', id: job.id, number, header, width, height, supported: state === 1};
      if (state === 2) {
        report(image);
        continue;
      }
      if (Module._web_begin_pixels(file) !== 0) {
        image.refusal = cString(Module._web_text(file));
        report(image);
        continue;
      }
      const sliceRows = Math.max(1, Math.floor(kSliceSamples / Math.max(width, 1)));
      while (Module._web_read_rows(file, sliceRows) > 0) {
        if (pause) {
          const before = performance.now();
          await pause();
          elsewhere += performance.now() - before;
        }
      }
      image.spoiled = Module._web_end_pixels(file);
      // The pixels are decoded; drawing them is the drawing's share.
      const before = performance.now();
      image.message = cString(Module._web_text(file));
      image.bitmap = bitmapOf(file, width, height);
      image.drawMs = performance.now() - before;
      const noPng = Module._web_png_refusal(file);
      if (noPng !== 0) image.pngRefusal = cString(noPng);
      report(image, image.bitmap ? [image.bitmap] : []);
      elsewhere += performance.now() - before;
    }
    times.decodeMs += performance.now() - started - elsewhere;
  } finally {
    Module._web_close(file);
  }
  return times;
}

// The PNG of image `number` of the file, as rleconv -format=png -image=N
// writes it but for the deflating; or the reason there is none.
async function makePng(job) {
  const file = openFile(job.name, job.bytes, job.compression, job.fileSize);
  let rows = 0;
  try {
    for (let k = 1; k <= job.number; ++k) {
      const state = Module._web_next_image(file);
      if (state < 0 || state === 0 || (k === job.number && state !== 1)) {
        throw new Error(cString(Module._web_text(file)));
      }
    }
    if (Module._web_begin_pixels(file) !== 0) throw new Error(cString(Module._web_text(file)));
    while (Module._web_read_rows(file, 1 << 16) > 0);
    if (Module._web_end_pixels(file) < 0) throw new Error(cString(Module._web_text(file)));
    const sizePointer = Module._web_malloc(4);
    rows = Module._web_png_parts(file, sizePointer);
    const rowsSize = HEAPU32[sizePointer >> 2];
    Module._web_free(sizePointer);
    if (rows === 0) throw new Error(cString(Module._web_text(file)));
    const head = outBytes(file);
    const filtered = new Uint8Array(rowsSize);
    filtered.set(HEAPU8.subarray(rows, rows + rowsSize));
    const compressed = await deflate(filtered);
    Module._web_free(rows);
    rows = 0;
    const parts = [head];
    // Chunks of at most 1 MiB of image data, as rleconv writes them.
    const piece = 1 << 20;
    for (let at = 0; at < compressed.length || at === 0; at += piece) {
      const data = copyIn(compressed.subarray(at, Math.min(at + piece, compressed.length)));
      const size = Math.min(piece, compressed.length - at);
      withCString('IDAT', (type) => Module._web_chunk(file, type, data, size));
      Module._web_free(data);
      parts.push(outBytes(file));
      if (compressed.length === 0) break;
    }
    withCString('IEND', (type) => Module._web_chunk(file, type, 0, 0));
    parts.push(outBytes(file));
    return new Blob(parts, {type: 'image/png'});
  } finally {
    if (rows !== 0) Module._web_free(rows);
    Module._web_close(file);
  }
}

// What the decoding side answers: a file's reports, or a PNG.
async function serve(request, report, pause) {
  await runtimeReady;
  if (request.type === 'read') {
    try {
      const times = await readFile(request, report, pause);
      report(Object.assign({type: 'done', id: request.id}, times));
    } catch (e) {
      report({type: 'failed', id: request.id, text: request.name + ': ' + e.message});
    }
  } else if (request.type === 'png') {
    try {
      report({type: 'png', id: request.id, number: request.number, blob: await makePng(request)});
    } catch (e) {
      report({type: 'png', id: request.id, number: request.number, error: e.message});
    }
  }
}

if (typeof document === 'undefined') {
  // The worker: one request at a time, in order.
  let queue = Promise.resolve();
  self.onmessage = (event) => {
    queue = queue.then(() => serve(event.data, (m, transfer) => self.postMessage(m, transfer || [])));
  };
} else {
  document.addEventListener('DOMContentLoaded', startPage);
}

// ---- the page ---------------------------------------------------------------

function startPage() {
  const files = new Map();  // id -> what the page knows of a file
  let nextId = 1;
  let zoom = 1;
  let worker = null;
  let local = false;  // decoding on the page's thread
  let chain = Promise.resolve();

  const results = document.getElementById('results');
  const status = document.getElementById('status');

  // Yields to the page's events between slices, sooner than a timer.
  const channel = new MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => waiting.shift()();
  const pause = () => new Promise((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(0);
  });

  function send(request, transfer) {
    if (worker && !local) {
      worker.postMessage(request, transfer || []);
      return;
    }
    chain = chain.then(() => serve(request, receive, pause));
  }

  function useThread(why) {
    local = true;
    if (worker) worker.terminate();
    worker = null;
    document.body.dataset.decoding = 'page';
    status.textContent = why;
  }

  // A worker where the page may start one (not from file://): the script
  // starts itself a second time.
  try {
    if (location.protocol === 'file:') throw new Error('file');
    worker = new Worker(scriptUrl);
    worker.onmessage = (event) => receive(event.data);
    worker.onerror = () => useThread('Decoding on this page\u2019s thread: no worker could start.');
    document.body.dataset.decoding = 'worker';
  } catch (e) {
    useThread('Opened from a folder: files are decoded on this page\u2019s thread, a slice at a time.');
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;  // always text, never markup
    return e;
  }

  function applyZoom(canvas) {
    canvas.style.width = canvas.width * zoom + 'px';
    canvas.style.height = canvas.height * zoom + 'px';
  }

  function statusOf(text) {
    // rlecheck's first line: "NAME: STATUS[: ...]"; NAME is the file's.
    return text.split('\n')[0].split(': ')[1] || '';
  }

  function receive(m) {
    const entry = files.get(m.id);
    if (!entry) return;
    const section = entry.section;
    if (m.type === 'check') {
      const lines = m.text.replace(/\n$/, '').split('\n');
      const verdict = element('p', 'verdict', lines[0]);
      verdict.dataset.status = m.ok ? statusOf(m.text) : 'failed';
      section.append(verdict);
      const check = element('pre', 'check', m.text);
      check.hidden = true;  // the whole report, as rlecheck writes it
      section.append(check);
      if (lines.length > 1) {
        const list = element('ul', 'messages');
        for (const line of lines.slice(1)) list.append(element('li', '', line));
        section.append(list);
      }
    } else if (m.type === 'refused') {
      section.append(element('p', 'refusal', m.text));
    } else if (m.type === 'image') {
      showImage(entry, m);
    } else if (m.type === 'done') {
      section.dataset.decodeMs = m.decodeMs.toFixed(3);
      section.dataset.checkMs = m.checkMs.toFixed(3);
      section.dataset.shownMs = (performance.now() - entry.started).toFixed(3);
      section.dataset.drawMs = entry.drawMs.toFixed(3);
      section.dataset.done = 'yes';
    } else if (m.type === 'failed') {
      section.append(element('p', 'refusal', m.text));
      section.dataset.done = 'yes';
    } else if (m.type === 'png') {
      savePng(entry, m);
    }
  }

  function showImage(entry, m) {
    const article = element('article', 'image');
    article.dataset.number = m.number;
    article.append(element('h3', '', 'Image ' + m.number + (m.width > 0 ? ' (' + m.width + '\u00d7' + m.height + ')' : '')));
    const row = element('div', 'image-row');
    const header = element('pre', 'header', m.header);
    header.setAttribute('aria-label', 'Header of image ' + m.number);
    if (m.bitmap) {
      const frame = element('div', 'picture');
      const canvas = element('canvas');
      canvas.width = m.width;
      canvas.height = m.height;
      canvas.setAttribute('role', 'img');
      canvas.setAttribute('aria-label', 'Image ' + m.number + ' of ' + entry.name);
      const before = performance.now();
      canvas.getContext('bitmaprenderer').transferFromImageBitmap(m.bitmap);
      entry.drawMs += m.drawMs + performance.now() - before;
      applyZoom(canvas);
      frame.append(canvas);
      if (m.spoiled > 0) {
        const mark = element('div', 'damaged');
        mark.style.height = (100 * m.spoiled / m.height) + '%';
        mark.title = m.message;
        frame.append(mark);
      }
      row.append(frame);
    }
    row.append(header);
    article.append(row);
    if (!m.bitmap && m.width > 0 && m.height > 0 && m.supported && !m.refusal) {
      article.append(element('p', 'note', 'This browser cannot draw an image this large; it is saved as PNG all the same.'));
    }
    for (const text of [m.refusal, m.pngRefusal || m.message]) {
      if (text) article.append(element('p', 'message', text));
    }
    if (m.supported && !m.refusal && !m.pngRefusal) {
      const button = element('button', 'save', 'Save image ' + m.number + ' as PNG');
      button.type = 'button';
      button.addEventListener('click', () => {
        button.disabled = true;
        send({type: 'png', id: entry.id, number: m.number, name: entry.name, bytes: entry.bytes,
              compression: entry.compression, fileSize: entry.fileSize});
      });
      article.append(button);
    }
    entry.section.append(article);
  }

  function savePng(entry, m) {
    const article = entry.section.querySelector('article[data-number="' + m.number + '"]');
    const button = article.querySelector('button.save');
    button.disabled = false;
    if (m.error) {
      article.append(element('p', 'message', m.error));
      return;
    }
    const link = element('a');
    link.href = URL.createObjectURL(m.blob);
    link.download = entry.name.replace(/\.(gz)$/i, '').replace(/\.rle$/i, '') + '-' + m.number + '.png';
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  }

  async function open(file) {
    const id = nextId++;
    const name = file.webkitRelativePath || file.name;
    const section = element('section', 'file');
    section.dataset.file = name;
    section.append(element('h2', '', name));
    results.append(section);
    const entry = {id, name, section, fileSize: file.size, compression: 0, bytes: null, started: performance.now(),
                   drawMs: 0};
    files.set(id, entry);
    try {
      await runtimeReady;
      let bytes = new Uint8Array(await file.arrayBuffer());
      const start = copyIn(bytes.subarray(0, 6));
      const compression = Module._web_compression(start, Math.min(bytes.length, 6));
      Module._web_free(start);
      if (compression !== 0) {
        const method = cString(Module._web_compression_name(compression));
        if (method !== 'gzip') {
          section.append(element('p', 'refusal', name + ': compressed with ' + method +
              ', which this page does not read; rleconv and rlecheck do (rleconv ' + name + ')'));
          section.dataset.done = 'yes';
          return;
        }
        try {
          const stream = file.stream().pipeThrough(new DecompressionStream('gzip'));
          bytes = new Uint8Array(await new Response(stream).arrayBuffer());
        } catch (e) {
          section.append(element('p', 'refusal', name + ': corrupt gzip data: ' + e.message));
          section.dataset.done = 'yes';
          return;
        }
      }
      entry.compression = compression;
      entry.bytes = bytes;
      send({type: 'read', id, name, bytes, compression, fileSize: file.size});
    } catch (e) {
      section.append(element('p', 'refusal', name + ': cannot read: ' + e.message));
      section.dataset.done = 'yes';
    }
  }

  function openAll(list) {
    const sorted = Array.from(list).sort((a, b) => {
      const x = a.webkitRelativePath || a.name;
      const y = b.webkitRelativePath || b.name;
      return x < y ? -1 : x > y ? 1 : 0;
    });
    for (const file of sorted) open(file);
  }

  for (const id of ['files', 'folder']) {
    const input = document.getElementById(id);
    input.addEventListener('change', () => {
      openAll(input.files);
      input.value = '';
    });
  }

  // Dropped files, and the files of dropped folders where the browser gives them.
  async function entriesOf(item, out) {
    if (item.isFile) {
      out.push(await new Promise((resolve, reject) => item.file(resolve, reject)));
    } else if (item.isDirectory) {
      const reader = item.createReader();
      for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (batch.length === 0) break;
        for (const child of batch) await entriesOf(child, out);
      }
    }
  }

  const drop = document.getElementById('drop');
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  document.addEventListener('dragleave', () => drop.classList.remove('over'));
  document.addEventListener('drop', async (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const items = Array.from(event.dataTransfer.items || []);
    const entries = items.map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
    if (entries.some((e) => e && e.isDirectory)) {
      const found = [];
      for (const e of entries) if (e) await entriesOf(e, found);
      openAll(found);
    } else {
      openAll(event.dataTransfer.files);
    }
  });

  document.getElementById('zoom').addEventListener('change', (event) => {
    zoom = Number(event.target.value);
    for (const canvas of results.querySelectorAll('canvas')) applyZoom(canvas);
  });
  document.getElementById('clear').addEventListener('click', () => {
    results.replaceChildren();
    files.clear();
  });
}
