// A pass-through HTTP proxy that records what the UI layer puts on the wire (method, path,
// header names in order, body) before handing each request to the real backend.
import { createServer, request as httpRequest, type IncomingHttpHeaders } from 'node:http';

export interface RecordedRequest {
  method: string;
  path: string;
  /** Header names and values as sent, names lower-cased. */
  headers: IncomingHttpHeaders;
  body: string;
  /** The backend's reply status, once it answered (absent: no reply yet, or none came). */
  status?: number;
}

export interface RecordingProxy {
  /** The backend's base URL as seen through the proxy. */
  baseUrl: string;
  requests: RecordedRequest[];
  /** Requests other than CORS preflights. */
  sent(): RecordedRequest[];
  /**
   * Sends later requests to another backend (same base path): a page whose API base is fixed
   * at build time can then meet a fresh backend in every test.
   */
  retarget(targetBaseUrl: string): void;
  close(): Promise<void>;
}

export async function startRecordingProxy(targetBaseUrl: string): Promise<RecordingProxy> {
  let target = new URL(targetBaseUrl);
  const requests: RecordedRequest[] = [];
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (chunk: Buffer) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const record: RecordedRequest = {
        method: req.method ?? 'GET',
        path: req.url ?? '/',
        headers: { ...req.headers },
        body: body.toString('utf8'),
      };
      requests.push(record);
      const to = target;
      const upstream = httpRequest(
        {
          host: to.hostname,
          port: to.port,
          method: req.method,
          path: req.url,
          headers: { ...req.headers, host: to.host },
        },
        (upstreamRes) => {
          record.status = upstreamRes.statusCode;
          res.writeHead(upstreamRes.statusCode ?? 502, upstreamRes.headers);
          upstreamRes.pipe(res);
        },
      );
      upstream.on('error', () => res.destroy());
      upstream.end(body);
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    baseUrl: `http://127.0.0.1:${port}${target.pathname}`,
    requests,
    sent: () => requests.filter((r) => r.method !== 'OPTIONS'),
    retarget: (next) => {
      target = new URL(next);
    },
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}
