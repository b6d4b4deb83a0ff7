// The account server's device API as the host calls it with its device
// token: the device list, the signed roster, signalling tickets, EasyTier
// credentials and ICE servers. Answers come from state that tests and the
// run command set through the control command "account/set"; a request
// without the expected "Device " token is refused with 401.
import { randomToken, sendJson } from '../core.mjs';

const TICKET_LIFETIME_MS = 60 * 1000;

function initialState() {
  return {
    deviceToken: null, // null: any token is accepted
    devices: [],
    roster: null, // a SignedRoster object {roster, signature, keyId}; null: 404
    etGrant: null, // an EtGrant object; null: 503
    iceServers: [],
    tickets: [],
  };
}

export function register(cloud) {
  let state = initialState();
  cloud.onReset(() => {
    state = initialState();
  });

  const authorized = (req, res) => {
    if (state.deviceToken === null || req.headers.authorization === `Device ${state.deviceToken}`) {
      return true;
    }
    sendJson(res, 401, { error: 'unauthorized', message: 'device token rejected' });
    return false;
  };
  const guarded = (handler) => (req, res, ctx) => {
    if (authorized(req, res)) return handler(req, res, ctx);
  };

  cloud.route('GET', '/v1/devices', guarded((req, res) => sendJson(res, 200, { devices: state.devices })));
  cloud.route('GET', '/v1/roster', guarded((req, res) => {
    if (!state.roster) return sendJson(res, 404, { error: 'no_roster', message: 'no roster for this account' });
    sendJson(res, 200, state.roster);
  }));
  cloud.route('POST', '/v1/signal/ticket', guarded((req, res) => {
    const ticket = randomToken();
    state.tickets.push(ticket);
    sendJson(res, 200, { ticket, expiresAt: new Date(Date.now() + TICKET_LIFETIME_MS).toISOString() });
  }));
  cloud.route('POST', '/v1/et/credential', guarded((req, res) => {
    if (!state.etGrant) return sendJson(res, 503, { error: 'et_unavailable', message: 'EasyTier is not available' });
    sendJson(res, 200, state.etGrant);
  }));
  cloud.route('GET', '/v1/turn', guarded((req, res) => sendJson(res, 200, { iceServers: state.iceServers })));

  // Replaces the given members of the state: deviceToken, devices, roster,
  // etGrant, iceServers.
  cloud.control('account/set', (input) => {
    for (const key of ['deviceToken', 'devices', 'roster', 'etGrant', 'iceServers']) {
      if (key in input) state[key] = input[key];
    }
    return { ok: true };
  });
  // The tickets handed out so far, for the signalling endpoint to check.
  cloud.control('account/tickets', () => ({ tickets: state.tickets }));
  cloud.account = {
    // A device the registration module registered joins the account's list
    // (replacing an earlier entry with its id).
    addDevice(view) {
      state.devices = state.devices.filter((d) => d.id !== view.id);
      state.devices.push({ ...view, online: false, self: false });
    },
    // Whether a ticket was handed out (the signalling module consumes it).
    takeTicket(ticket) {
      const i = state.tickets.indexOf(ticket);
      if (i < 0) return false;
      state.tickets.splice(i, 1);
      return true;
    },
  };
}
