// The committed artwork is exactly what the vector sources give, in the sizes and formats the
// page, the window and the packaging expect.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { repoRoot } from '../../ui/test-support/backend';

const OUTPUTS = [
  'assets/public/favicon.svg',
  'assets/public/favicon.png',
  'assets/public/favicon.ico',
  'assets/public/logo.png',
  'assets/public/logo-full.png',
  'assets/public/logo-full-dark.png',
  'packaging/linux/icons/32x32.png',
  'packaging/linux/icons/128x128.png',
  'packaging/linux/icons/256x256.png',
  'packaging/linux/icons/32x32.rgba',
  'packaging/linux/icons/icon.ico',
  'packaging/linux/icons/icon.icns',
];

const read = (path: string) => readFileSync(join(repoRoot, path));

/** Width, height and colour type from a PNG's header chunk. */
function pngHeader(bytes: Buffer) {
  expect(bytes.subarray(0, 8).toString('hex')).toBe('89504e470d0a1a0a');
  expect(bytes.subarray(12, 16).toString('latin1')).toBe('IHDR');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), colorType: bytes[25] };
}

/** The image sizes listed in an ICO directory (0 stands for 256). */
function icoSizes(bytes: Buffer): number[] {
  expect(bytes.readUInt16LE(0)).toBe(0);
  expect(bytes.readUInt16LE(2)).toBe(1);
  const count = bytes.readUInt16LE(4);
  return Array.from({ length: count }, (_, i) => bytes[6 + i * 16] || 256);
}

let scratch: string;

beforeAll(() => {
  // A copy of the sources renders into a tree of its own, so the committed files stay untouched.
  scratch = mkdtempSync(join(tmpdir(), 'pendula-art-'));
  cpSync(join(repoRoot, 'assets/art'), join(scratch, 'assets/art'), { recursive: true });
  mkdirSync(join(scratch, 'assets/public'), { recursive: true });
  mkdirSync(join(scratch, 'packaging/linux/icons'), { recursive: true });
  execFileSync(join(scratch, 'assets/art/generate.sh'), { stdio: 'pipe' });
});

afterAll(() => {
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

describe('artwork', () => {
  it.each(OUTPUTS)('%s is what the sources render', (path) => {
    expect(readFileSync(join(scratch, path)).equals(read(path))).toBe(true);
  });

  it.each([
    ['assets/public/favicon.png', 64, 64],
    ['assets/public/logo.png', 512, 512],
    ['assets/public/logo-full.png', 1200, 800],
    ['assets/public/logo-full-dark.png', 1200, 800],
    ['packaging/linux/icons/32x32.png', 32, 32],
    ['packaging/linux/icons/128x128.png', 128, 128],
    ['packaging/linux/icons/256x256.png', 256, 256],
  ])('%s is a %d x %d RGBA PNG', (path, width, height) => {
    expect(pngHeader(read(path))).toEqual({ width, height, colorType: 6 });
  });

  it.each([
    ['assets/public/favicon.ico', [16, 32, 48, 64]],
    ['packaging/linux/icons/icon.ico', [16, 32, 48, 64, 128, 256]],
  ])('%s holds the sizes %j', (path, sizes) => {
    expect(icoSizes(read(path))).toEqual(sizes);
  });

  it('the icns file is well formed and carries the large images', () => {
    const bytes = read('packaging/linux/icons/icon.icns');
    expect(bytes.subarray(0, 4).toString('latin1')).toBe('icns');
    expect(bytes.readUInt32BE(4)).toBe(bytes.length);
    const types: string[] = [];
    for (let at = 8; at < bytes.length; at += bytes.readUInt32BE(at + 4)) {
      types.push(bytes.subarray(at, at + 4).toString('latin1'));
      expect(bytes.readUInt32BE(at + 4)).toBeGreaterThan(8);
    }
    expect(types).toEqual(expect.arrayContaining(['ic08', 'ic09']));
  });

  it('the window icon is 32 x 32 straight RGBA: orange disc, white letter, clear corners', () => {
    const rgba = read('packaging/linux/icons/32x32.rgba');
    expect(rgba.length).toBe(4096);
    const at = (x: number, y: number) => Array.from(rgba.subarray((y * 32 + x) * 4, (y * 32 + x) * 4 + 4));
    expect(at(0, 0)[3]).toBe(0);
    expect(at(31, 31)[3]).toBe(0);
    expect(at(24, 26)).toEqual([0xff, 0x5a, 0x1f, 0xff]);
    expect(at(11, 16)).toEqual([0xff, 0xff, 0xff, 0xff]);
  });

  it('the page icon is the round orange mark with a white letter', () => {
    const svg = read('assets/public/favicon.svg').toString('utf8');
    expect(svg).toMatch(/^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="0 0 512 512">/);
    expect(svg).toContain('<circle cx="256" cy="256" r="256" fill="#FF5A1F"/>');
    expect(svg).toMatch(/<path d="[^"]+" fill="none" stroke="#FFFFFF"/);
  });
});
