// The development viewer page: an invitation through the development cloud,
// then the test viewer's WebRTC session and PIN exchange, then the picture,
// with clicks on it sent as pointer events. What it reached stands in #state
// and in `window.devViewer` (for the whole-road test).
import '/web/viewer.js';

const AUTH_OK = 1;
const CHANNEL_OPEN_MS = 15000;
const FIRST_FRAME_MS = 15000;

const viewer = window.viewer;
const stateLine = document.getElementById('state');
const button = document.getElementById('connect');
const screen = document.getElementById('screen');
const status = { phase: 'ready', reason: '', clicks: 0 };
window.devViewer = status;

function show(phase, text) {
  status.phase = phase;
  stateLine.textContent = text;
}

function fail(reason) {
  status.reason = reason;
  show('failed', `failed: ${reason} (reload the page to try again)`);
}

async function invite(sdp) {
  const response = await fetch('/v1/dev/invite', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ transport: 'webrtc', sdp }),
  });
  const reply = await response.json();
  if (!response.ok) throw new Error(reply.message || `invitation refused (${response.status})`);
  if (reply.type === 'reject') throw new Error(`the host refused: ${reply.data?.reason}`);
  if (reply.type !== 'sdp' || typeof reply.data?.sdp !== 'string') {
    throw new Error(`unexpected reply ${reply.type}`);
  }
  return reply.data.sdp;
}

async function connect(pin) {
  show('offer', 'making the offer...');
  const offer = await viewer.makeOffer();
  show('invite', 'inviting the host through signalling...');
  await viewer.acceptAnswer(await invite(offer));
  show('channel', 'connecting...');
  if (!(await viewer.waitOpen(CHANNEL_OPEN_MS))) throw new Error('the connection did not open');
  show('auth', 'checking the PIN...');
  const auth = await viewer.authenticate(pin);
  if (auth.refused || auth.result.status !== AUTH_OK) {
    const lockout = auth.result?.lockout ? `, locked out for ${auth.result.lockout} s` : '';
    throw new Error(`PIN refused (status ${auth.result?.status}${lockout})`);
  }
  show('video', 'authenticated; waiting for the picture...');
  if (!(await viewer.firstFrameTiming(FIRST_FRAME_MS))) throw new Error('no picture arrived');
  show('connected', 'connected: click the picture to send a pointer event');
}

// The click's place in the picture's own pixels.
screen.addEventListener('click', (event) => {
  if (status.phase !== 'connected' || !screen.videoWidth) return;
  const box = screen.getBoundingClientRect();
  const x = Math.round(((event.clientX - box.left) / box.width) * screen.videoWidth);
  const y = Math.round(((event.clientY - box.top) / box.height) * screen.videoHeight);
  viewer.sendPointer(x, y);
  status.clicks += 1;
});

document.getElementById('connect-form').addEventListener('submit', (event) => {
  event.preventDefault();
  button.disabled = true;
  connect(document.getElementById('pin').value).catch((e) => fail(e.message));
});

// A closing tab ends its session at once: the host sees the peer connection
// close and gives the session's slot back instead of waiting out its limits.
window.addEventListener('pagehide', () => viewer.pc?.close());

button.disabled = false;
show('ready', 'enter the PIN set on the setup page and connect');
