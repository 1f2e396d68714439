// An HTTP server on 127.0.0.1 that answers every request with one prepared reply: for reply
// shapes the reference backend never produces (a bare {"success":false}, an empty body, ...).
import { createServer } from 'node:http';

export interface CannedReply {
  status: number;
  body: string;
  contentType?: string;
}

export interface CannedServer {
  baseUrl: string;
  reply: CannedReply;
  close(): Promise<void>;
}

export async function startCannedServer(initial: CannedReply): Promise<CannedServer> {
  const handle: { reply: CannedReply } = { reply: initial };
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(handle.reply.status, {
        'Content-Type': handle.reply.contentType ?? 'application/json',
        'Access-Control-Allow-Origin': '*',
      });
      res.end(handle.reply.body);
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    baseUrl: `http://127.0.0.1:${port}/api/v1`,
    get reply() {
      return handle.reply;
    },
    set reply(value: CannedReply) {
      handle.reply = value;
    },
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}
