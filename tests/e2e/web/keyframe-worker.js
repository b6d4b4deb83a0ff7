// Passes the received video through unchanged and asks the sender for a
// keyframe (a picture loss indication) whenever the page says so.
let transformer = null;
self.onrtctransform = (event) => {
  transformer = event.transformer;
  transformer.readable.pipeTo(transformer.writable);
};
self.onmessage = async (event) => {
  if (event.data !== 'request-keyframe') return;
  try {
    if (!transformer) throw new Error('no video transform yet');
    await transformer.sendKeyFrameRequest();
    self.postMessage({ ok: true });
  } catch (error) {
    self.postMessage({ ok: false, error: String(error) });
  }
};
