import { describe, expect, it } from 'vitest';

import { TaskQueue } from './task_queue';

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('TaskQueue', () => {
  it('runs at most its limit at once, in order, and never starts a task cancelled while it waits', async () => {
    const queue = new TaskQueue(2);
    const started: number[] = [];
    const finish: Array<(v: number) => void> = [];
    const task = (n: number) => () => {
      started.push(n);
      return new Promise<number>((resolve) => finish.push(resolve));
    };
    const jobs = [0, 1, 2, 3, 4].map((n) => queue.run(task(n)));
    expect(started).toEqual([0, 1]);

    jobs[2].cancel();
    finish[0](0);
    await tick();
    expect(started).toEqual([0, 1, 3]);
    finish[1](1);
    finish[2](3);
    await tick();
    expect(started).toEqual([0, 1, 3, 4]);
    finish[3](4);
    expect(await Promise.all([jobs[0].promise, jobs[1].promise, jobs[3].promise, jobs[4].promise])).toEqual([0, 1, 3, 4]);
  });

  it('passes a failure on and goes on with the next task', async () => {
    const queue = new TaskQueue(1);
    const failed = queue.run(() => Promise.reject(new Error('gone')));
    const next = queue.run(() => Promise.resolve('ok'));
    await expect(failed.promise).rejects.toThrow('gone');
    expect(await next.promise).toBe('ok');
  });
});
