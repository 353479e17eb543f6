// pusher-js, the service's own JavaScript client, against our Pusher-protocol test server:
// it must connect, subscribe, receive the change event, answer the server's ping (event and
// frame), have its own ping answered, and report pusher:error. Its subscribe and pong frames
// are compared with the launcher's own.
//
//   node pusher_conformance.mjs PUSHER_TEST_HOST
//
// The host's certificate authority comes through NODE_EXTRA_CA_CERTS.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import Pusher from 'pusher-js';

const CHANNEL = 'launcher-game-updates.1';
const LIMIT_MS = 60_000;

const host = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: host.stdout });
const waiting = [];
lines.on('line', (line) => waiting.shift()?.(line));
const nextLine = () => new Promise((resolve) => waiting.push(resolve));
const command = (text) => host.stdin.write(text + '\n');

// Resolves once `check` holds, polling; fails the test after the limit.
async function until(what, check) {
  const deadline = Date.now() + LIMIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function clientFrames() {
  command('frames');
  const connections = JSON.parse(await nextLine());
  return connections.length === 0 ? [] : connections[connections.length - 1];
}
const textFrames = async () => (await clientFrames()).filter((f) => f.kind === 'text').map((f) => f.payload);

let pusher;
try {
  const hello = JSON.parse(await nextLine());
  pusher = new Pusher('testkey', {
    cluster: 'test',
    wsHost: '127.0.0.1',
    wsPort: hello.port,
    wssPort: hello.port,
    forceTLS: true,
    enabledTransports: ['ws'],
    disableStats: true,
    activityTimeout: 1000,  // so that the client sends its own ping soon
    pongTimeout: 10_000,
  });
  const states = [];
  pusher.connection.bind('state_change', ({ current }) => states.push(current));
  const errors = [];
  pusher.connection.bind('error', (error) => errors.push(error));
  const events = [];
  const channel = pusher.subscribe(CHANNEL);
  let subscribed = false;
  channel.bind('pusher:subscription_succeeded', () => { subscribed = true; });
  channel.bind('game-updates.changed', (data) => events.push(data));

  await until('the subscription', () => subscribed);

  // The subscribe frame: the launcher's, with pusher-js's empty "auth" beside the channel.
  const subscribe = (await textFrames()).map((t) => JSON.parse(t)).find((m) => m.event === 'pusher:subscribe');
  const ours = JSON.parse(hello.subscribe);
  assert.deepEqual({ ...subscribe, data: { ...subscribe.data, auth: undefined } },
                   { ...ours, data: { ...ours.data, auth: undefined } });
  assert.equal(subscribe.data.auth, '');

  // The change event reaches the channel's handler with its data.
  command(`event game-updates.changed ${CHANNEL} {"server":"1"}`);
  await until('the change event', () => events.length === 1);
  assert.deepEqual(events[0], { server: '1' });

  // The server's pusher:ping is answered with exactly the launcher's pong.
  command('text {"event":"pusher:ping","data":{}}');
  await until('the pong', async () => (await textFrames()).includes(hello.pong));

  // A websocket ping frame is answered with a pong frame carrying its payload.
  command('ping-frame keep');
  await until('the pong frame', async () =>
    (await clientFrames()).some((f) => f.kind === 'pong' && f.payload === 'keep'));

  // The client's own ping after a quiet second is answered, and the connection stays up.
  await until('the client ping', async () =>
    (await textFrames()).some((t) => JSON.parse(t).event === 'pusher:ping'));
  await new Promise((resolve) => setTimeout(resolve, 2000));
  assert.equal(pusher.connection.state, 'connected');
  assert.ok(!states.includes('unavailable'), `states: ${states}`);

  // pusher:error is reported to the connection's error handlers.
  command('text {"event":"pusher:error","data":{"code":4301,"message":"Client event rejected"}}');
  await until('the error', () => errors.length > 0);
  assert.equal(errors[0].type, 'PusherError');
  assert.equal(errors[0].data.code, 4301);
  assert.equal(errors[0].data.message, 'Client event rejected');

  console.log('pusher-js conformance: subscribe, change event, pings both ways and pusher:error all agree');
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  pusher?.disconnect();
  command('quit');
  host.stdin.end();
  setTimeout(() => process.exit(), 200);
}
