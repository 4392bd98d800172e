// js_subscriber: what a user might write instead of vesk-watch, on the official JavaScript
// client (npm package nats, which bench/run installs into bench/node/). Subscribes to the
// channels named on the command line and prints vesk-watch's event line per message until
// SIGINT or SIGTERM.
//
// Usage: NATS_URL=nats://127.0.0.1:<port> NODE_PATH=bench/node/node_modules node js_subscriber.js <channel>...
// Standard output carries only the event lines; "Subscribed to N channels" on standard error
// says that the server holds every subscription.
"use strict";
const fs = require("fs");
const { connect } = require("nats");

async function main(channels) {
  const nc = await connect({ servers: process.env.NATS_URL || "nats://127.0.0.1:4222" });
  for (const channel of channels) {
    nc.subscribe(channel, {
      // A callback rather than the async iterator: the client's fastest way to deliver.
      callback: (err, msg) => {
        if (err) throw err;
        const id = (msg.headers && msg.headers.get("Vesk-Event-Id")) || "";
        // A synchronous write is one write(2) per line: the line is out when the call returns.
        fs.writeSync(1, `<${channel}> EVENT: channel='${msg.subject}' event-id='${id}'\n`);
      },
    });
  }
  await nc.flush();
  process.stderr.write(`Subscribed to ${channels.length} channels\n`);

  const stop = () => nc.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}

if (process.argv.length < 3) {
  process.stderr.write("Usage: NATS_URL=<url> node js_subscriber.js <channel>...\n");
  process.exit(2);
}
main(process.argv.slice(2)).catch((err) => {
  process.stderr.write(`js_subscriber: ${err.message}\n`);
  process.exit(1);
});
