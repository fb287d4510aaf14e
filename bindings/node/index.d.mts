// Types of the package for ES modules: those of index.d.ts.
export * from './index.js';
import pkg from './index.js';
export default pkg;
