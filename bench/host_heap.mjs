// The glibc heap figures of a running process, read by attaching gdb and
// calling mallinfo2() in it: what the allocator has handed out and not had
// back (in use) apart from what it holds free. RSS and the arenas' resident
// pages cannot tell the two apart, so only these figures can tell a leak from
// free memory the allocator keeps. Needs gdb and the C library's debugging
// symbols (libc6-dbg), and the right to trace the process; the process stands
// still for the second or two gdb takes.
import { execFileSync } from 'node:child_process';

// gdb loads the symbols of every library of the process before it can call.
const GDB_TIMEOUT_MS = 120_000;
const FIELDS = ['arena', 'ordblks', 'smblks', 'hblks', 'hblkhd', 'usmblks', 'fsmblks', 'uordblks', 'fordblks',
  'keepcost'];

// Parses gdb's print of a struct mallinfo2: `$1 = {arena = 266240, ...}`.
export function parseMallinfo(text) {
  const line = text.split('\n').find((l) => /^\$\d+ = \{arena = /.test(l));
  if (!line) throw new Error(`gdb printed no mallinfo2: ${JSON.stringify(text.slice(-400))}`);
  const values = {};
  for (const field of FIELDS) {
    const m = new RegExp(`\\b${field} = (\\d+)`).exec(line);
    if (!m) throw new Error(`mallinfo2 without ${field}: ${JSON.stringify(line)}`);
    values[field] = Number(m[1]);
  }
  return values;
}

// In bytes: inUse is the chunks handed out from the arenas (uordblks; a
// thread's cached chunks count here too) plus the chunks mapped on their own
// (hblkhd); free is what the arenas hold unused (fordblks), releasable the
// free top of the main heap that a trim would give back.
export function heapFigures(pid) {
  let out;
  try {
    out = execFileSync('gdb', ['-p', String(pid), '-batch', '-nx', '-q', '-ex', 'print mallinfo2()'],
      { encoding: 'utf8', timeout: GDB_TIMEOUT_MS, stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (error) {
    throw new Error(`gdb could not read the heap of process ${pid}: ${error.message}`);
  }
  const m = parseMallinfo(out);
  return {
    inUse: m.uordblks + m.hblkhd,
    arenaInUse: m.uordblks,
    mapped: m.hblkhd,
    free: m.fordblks,
    arenaSystem: m.arena,
    releasable: m.keepcost,
  };
}
