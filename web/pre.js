// The WebAssembly is carried in the script (SINGLE_FILE): it is compiled
// from the script's own bytes, where emscripten would first try to fetch
// it from its data: address, a connection the page's policy refuses.
Module['instantiateWasm'] = function (imports, receive) {
  WebAssembly.instantiate(tryParseAsDataURI(wasmBinaryFile), imports).then((result) => receive(result.instance));
  return {};
};
