// Govee Wi-Fi lights played by UDP sockets on the loopback of a network namespace whose loopback
// carries multicast (makeNetns({ multicast: true })). Each light listens for the LAN scan on
// 239.255.255.250:4001, answers it from its own 127.0.0.N to the asker's port 4002, and listens
// for control commands on 127.0.0.N:4003.
//
//   node fake_govee_lights.mjs '[{"ip":"127.0.0.10","sku":"H6076","mac":"A4:C1:38:00:00:01"}]'
//
// Prints 4003 (the control port) once every light is bound, then one JSON line per datagram:
// {"scan": ip} for each scan a light answered, {"ip": ip, "command": {...}} for each command it
// received (`command` is null when the datagram is not JSON; `raw` keeps its text). Ends when its
// stdin closes.
import { createSocket } from "node:dgram";

const GROUP = "239.255.255.250";
const SCAN_PORT = 4001;
const ANSWER_PORT = 4002;
const CONTROL_PORT = 4003;

const lights = JSON.parse(process.argv[2] ?? "[]");
if (!Array.isArray(lights) || lights.length === 0) {
  console.error("usage: fake_govee_lights.mjs '<JSON list of {ip, sku, mac}>'");
  process.exit(2);
}

const say = (record) => process.stdout.write(`${JSON.stringify(record)}\n`);

function bind(socket, port, address) {
  return new Promise((resolve, reject) => {
    socket.once("error", reject);
    socket.bind({ port, address, exclusive: false }, () => {
      socket.off("error", reject);
      resolve(socket);
    });
  });
}

function parse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The scan answer as the lights' firmware sends it: the fields the program reads and a few it does not.
function answer(light) {
  const data = { ip: light.ip, ...(light.mac ? { device: light.mac } : {}), sku: light.sku, bleVersionHard: "3.01.01", wifiVersionSoft: "1.00.10" };
  return JSON.stringify({ msg: { cmd: "scan", data } });
}

async function start(light) {
  // Every light hears each scan: the group membership is per socket, the port shared.
  const scan = await bind(createSocket({ type: "udp4", reuseAddr: true }), SCAN_PORT, "0.0.0.0");
  scan.addMembership(GROUP, "127.0.0.1");
  // Answers leave from the control socket, so they come from the light's own address.
  const control = await bind(createSocket({ type: "udp4" }), CONTROL_PORT, light.ip);
  scan.on("message", (msg, from) => {
    if (parse(msg.toString("utf8"))?.msg?.cmd !== "scan") return;
    control.send(answer(light), ANSWER_PORT, from.address);
    say({ scan: light.ip });
  });
  control.on("message", (msg) => {
    const raw = msg.toString("utf8");
    say({ ip: light.ip, command: parse(raw), raw });
  });
  return [scan, control];
}

const sockets = (await Promise.all(lights.map(start))).flat();
say(CONTROL_PORT);
process.stdin.resume().on("end", () => {
  for (const s of sockets) s.close();
  process.exit(0);
});
