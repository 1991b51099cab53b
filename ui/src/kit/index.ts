export * from './controls';
export * from './feedback';
export * from './icons';
