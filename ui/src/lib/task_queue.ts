// Runs asynchronous tasks a few at a time: a screen with hundreds of cards that each ask the back end
// something would otherwise send every request at once and keep the channel busy long after it settled.

export interface QueuedTask<T> {
  promise: Promise<T>;
  /** Drops the task if it has not started yet (its promise then never settles); a started one runs to its end. */
  cancel: () => void;
}

export class TaskQueue {
  private running = 0;
  private readonly waiting: Array<() => void> = [];

  constructor(private readonly limit: number) {}

  run<T>(task: () => Promise<T>): QueuedTask<T> {
    let start: () => void = () => {};
    const promise = new Promise<T>((resolve, reject) => {
      start = () => {
        this.running++;
        task()
          .then(resolve, reject)
          .finally(() => {
            this.running--;
            this.next();
          });
      };
    });
    const entry = () => start();
    this.waiting.push(entry);
    this.next();
    return {
      promise,
      cancel: () => {
        const at = this.waiting.indexOf(entry);
        if (at >= 0) this.waiting.splice(at, 1);
      },
    };
  }

  private next() {
    while (this.running < this.limit) {
      const entry = this.waiting.shift();
      if (!entry) return;
      entry();
    }
  }
}
